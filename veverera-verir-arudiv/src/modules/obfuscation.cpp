/*
 * Assembles the 32-byte root key at run time from the seed values. Bytes 0–15 are the two seed
 * words, low byte first; bytes 16–31 come from sbox_fold of the probe values and of each other,
 * XORed with masks. The state then goes through two spreading passes, four rounds of mix_rounds
 * and a whitening stage. Scratch copies and the round-key schedule are wiped with OPENSSL_cleanse
 * before return, and the returned key is the caller's to wipe.
 */
#include "modules/obfuscation.h"

#include <openssl/crypto.h>

#include "modules/aes_sbox.h"
#include "modules/seed_material.h"

namespace kelm {

using detail::kAesSbox;
using detail::rotl8;

// Bit 7 of x XOR i is 0 exactly when x and i share their top bit, so the mask is 0 - 1 = 0xFF
// there and 1 - 1 = 0 elsewhere. For example, x = 0x05 selects entries 0x00–0x7F and x = 0x80
// selects 0x80–0xFF, without branching on x.
std::uint8_t sbox_fold(std::uint8_t x, std::uint8_t fallback_byte) {
    std::uint8_t accumulator = 0;
    for (unsigned i = 0; i < 256; ++i) {
        // 0xFF when x XOR i is non-negative as a signed byte (same top bit), else 0.
        const auto same_top_bit =
            static_cast<std::uint8_t>((((x ^ i) >> 7) & 1u) - 1u);
        accumulator |= static_cast<std::uint8_t>(kAesSbox[i] & same_top_bit);
    }
    // The result is the complement of the OR of the 128 selected entries; the fallback byte is
    // used only when every selected entry is zero.
    return accumulator != 0 ? static_cast<std::uint8_t>(~accumulator) : fallback_byte;
}

void mix_rounds(KeyState& state, int rounds, const MixParams& params) {
    if (rounds <= 0) return;
    constexpr int kColumns = 8;
    // Columns wrap modulo 8 even for negative input: at(9, 2) = 4*1 + 2 = 6 and at(-1, 0) = 28.
    auto at = [](int column, int row) { return 4 * (((column % kColumns) + kColumns) % kColumns) + row; };

    // Round-key schedule: K[0] is the incoming state.
    constexpr int kMaxRounds = 16;  // the key builder uses 4
    std::array<KeyState, kMaxRounds> round_keys{};
    // A request for more than 16 rounds runs only 16, because the schedule array holds no more
    // keys than that.
    const int count = rounds < kMaxRounds ? rounds : kMaxRounds;
    round_keys[0] = state;
    for (int r = 1; r < count; ++r) {
        for (int j = 0; j < 32; ++j) {
            const auto& previous = round_keys[r - 1];
            const auto sum = static_cast<std::uint8_t>(
                previous[(j + params.schedule_offset_1) % 32] +
                kAesSbox[previous[(j + params.schedule_offset_2) % 32]]);
            // Each key byte depends on two bytes of the previous key, at the offsets in params;
            // the sum is rotated by 1 to 5 and then offset by r*j.
            round_keys[r][j] = static_cast<std::uint8_t>(rotl8(sum, (j % 5) + 1) + r * j);
        }
    }

    for (int r = 0; r < count; ++r) {
        for (auto& byte : state) byte = kAesSbox[byte];

        // Row n moves n columns toward column 0.
        for (int row = 1; row < 4; ++row) {
            std::array<std::uint8_t, kColumns> moved{};
            // The row is copied out first because the new column c takes the old column c + row,
            // so writing in place would read bytes that have already moved.
            for (int c = 0; c < kColumns; ++c) moved[c] = state[at(c + row, row)];
            for (int c = 0; c < kColumns; ++c) state[at(c, row)] = moved[c];
        }

        // Column mix in place: later columns read earlier ones as already mixed.
        if (r != count - 1) {
            // This step is skipped in the last round. For c = 5 to 7 the sum wraps to columns 0 to
            // 2, which this pass has already rewritten, so the order in which columns are visited
            // is part of the result.
            for (int c = 0; c < kColumns; ++c) {
                for (int w = 0; w < 4; ++w) {
                    const auto sum = static_cast<std::uint8_t>(state[at(c, w)] + state[at(c + 1, w)] +
                                                               state[at(c + 2, w)] + state[at(c + 3, w)]);
                    state[at(c, w)] = static_cast<std::uint8_t>(rotl8(sum, 1) ^ params.column_mask);
                }
            }
        }

        for (int j = 0; j < 32; ++j) state[j] ^= round_keys[r][j];
    }
    OPENSSL_cleanse(round_keys.data(), sizeof(round_keys));
}

KeyState build_root_key() {
    std::uint8_t masks[14];
    for (int i = 0; i < 14; ++i) masks[i] = seed::masks[i];
    const std::uint8_t fallback = seed::fallback_byte;

    KeyState key{};
    for (int word = 0; word < 2; ++word) {
        const std::uint64_t value = seed::seed_words[word];
        // Byte b of each seed word is its b-th least significant byte, whatever the platform's
        // byte order.
        for (int b = 0; b < 8; ++b) key[8 * word + b] = static_cast<std::uint8_t>(value >> (8 * b));
    }
    const std::uint8_t a = sbox_fold(seed::probe_values[0], fallback);
    for (int k = 0; k < 4; ++k) key[16 + k] = a ^ masks[k];
    for (int k = 0; k < 4; ++k) key[20 + k] = sbox_fold(seed::probe_values[k + 1], fallback) ^ masks[k + 4];
    for (int k = 0; k < 4; ++k) key[24 + k] = sbox_fold(key[20 + k], fallback) ^ masks[k + 8];
    key[28] = a ^ masks[12];
    for (int k = 29; k < 32; ++k) key[k] = a ^ masks[13];

    // Two spreading passes; both read only the copy taken before them.
    KeyState copy = key;
    for (int pass = 0; pass < 2; ++pass) {
        const unsigned offset = seed::spreading[2 * pass];
        const unsigned multiplier = seed::spreading[2 * pass + 1];
        // Both passes read copy, so the second pass does not see the first pass's output. For
        // example, offset 3 and multiplier 5 make key[7] take copy[38 % 32] = copy[6].
        for (unsigned k = 0; k < 32; ++k) key[k] ^= copy[(offset + multiplier * k) % 32];
    }

    const MixParams params{seed::column_mask, seed::schedule_offsets[0], seed::schedule_offsets[1]};
    mix_rounds(key, 4, params);

    // Whitening.
    std::uint32_t folded = 0;
    for (unsigned k = 0; k < 8; ++k) folded ^= static_cast<std::uint32_t>(key[k]) << (4 * k);
    // Only key[0] and key[1] reach the low byte of folded: with 0x12 and 0x34, f = 0x12 ^ 0x40 =
    // 0x52.
    const auto f = static_cast<std::uint8_t>(folded);
    for (unsigned c = 0; c < 3; ++c) {
        for (unsigned j = 0; j < 32; ++j) {
            const auto mixed = static_cast<std::uint8_t>(((j ^ c) + (c + 1) * f) ^ key[j]);
            key[j] = rotl8(mixed, 2 * c + 1);
        }
    }
    const unsigned w1 = seed::whitening_offsets[0];
    const unsigned w2 = seed::whitening_offsets[1];
    for (unsigned j = 0; j < 32; ++j) {
        // This runs in place, so indices that wrap past 31 read bytes that this loop has already
        // changed.
        key[j] ^= static_cast<std::uint8_t>(key[(j + w1) % 32] + key[(j + w2) % 32]);
    }

    OPENSSL_cleanse(masks, sizeof(masks));
    OPENSSL_cleanse(copy.data(), copy.size());
    return key;
}

}  // namespace kelm
