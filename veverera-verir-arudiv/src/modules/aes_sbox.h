// The AES substitution table, computed at compile time from its definition
// (multiplicative inverse in GF(2^8) followed by the affine transform).
#pragma once

#include <array>
#include <cstdint>

namespace kelm::detail {

// Multiplies in GF(2^8): each set bit of b adds the current a, and a is doubled with reduction by
// 0x1B on carry. Example: gf_mul(0x80, 0x02) doubles 0x80 to 0x1B on the first round, then adds
// it, giving 0x1B.
constexpr std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
    std::uint8_t product = 0;
    for (int i = 0; i < 8; ++i) {
        if (b & 1) product ^= a;
        const bool carry = a & 0x80;
        a = static_cast<std::uint8_t>(a << 1);
        if (carry) a ^= 0x1B;
        b >>= 1;
    }
    return product;
}

constexpr std::uint8_t rotl8(std::uint8_t x, unsigned n) {
    n &= 7;
    // n is taken modulo 8 and so is 8 - n, so n = 0 gives x | x, the value unchanged, instead of
    // an 8-bit shift.
    return static_cast<std::uint8_t>((x << n) | (x >> ((8 - n) & 7)));
}

constexpr std::array<std::uint8_t, 256> make_aes_sbox() {
    std::array<std::uint8_t, 256> box{};
    for (int x = 0; x < 256; ++x) {
        std::uint8_t inverse = 0;
        // Brute-force search for the inverse; x = 0 has none and keeps 0, so box[0] becomes 0x63.
        for (int y = 1; y < 256 && x != 0; ++y) {
            if (gf_mul(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y)) == 1) {
                inverse = static_cast<std::uint8_t>(y);
                break;
            }
        }
        box[x] = static_cast<std::uint8_t>(inverse ^ rotl8(inverse, 1) ^ rotl8(inverse, 2) ^
                                           rotl8(inverse, 3) ^ rotl8(inverse, 4) ^ 0x63);
    }
    return box;
}

inline constexpr std::array<std::uint8_t, 256> kAesSbox = make_aes_sbox();
// Checks a few known table entries at compile time, so a slip in the arithmetic above stops the
// build.
static_assert(kAesSbox[0x00] == 0x63 && kAesSbox[0x01] == 0x7C && kAesSbox[0x53] == 0xED &&
              kAesSbox[0xFF] == 0x16);

}  // namespace kelm::detail
