// Run-time builder of the root key. The key is never stored whole: it is assembled
// from the deployment's seed material each time a seal needs it.
#pragma once

#include <array>
#include <cstdint>

namespace kelm {

using KeyState = std::array<std::uint8_t, 32>;

struct MixParams {
    std::uint8_t column_mask = 0;
    std::uint8_t schedule_offset_1 = 1;
    std::uint8_t schedule_offset_2 = 2;
};

// Folds the S-box entries whose index shares x's top bit; reads all 256 entries
// whatever x is, so its running time does not depend on x.
std::uint8_t sbox_fold(std::uint8_t x, std::uint8_t fallback_byte);

// Substitution, row rotation, column mix and round keys over the 32-byte state
// read as 8 columns of 4 bytes (byte 4*c + r is row r of column c).
void mix_rounds(KeyState& state, int rounds, const MixParams& params);

// The 32-byte root key. Callers must wipe it after use.
KeyState build_root_key();

}  // namespace kelm
