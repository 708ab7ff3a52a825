// The deployment's seed material for the root key, generated at configure time
// from a JSON file. Every value is volatile so the key is assembled at run time.
#pragma once

#include <cstdint>

namespace kelm::seed {

extern const volatile std::uint64_t seed_words[2];
extern const volatile std::uint8_t probe_values[5];
extern const volatile std::uint8_t masks[14];
extern const volatile std::uint8_t fallback_byte;
extern const volatile std::uint8_t column_mask;
extern const volatile std::uint8_t spreading[4];  // offset 1, multiplier 1, offset 2, multiplier 2
extern const volatile std::uint8_t schedule_offsets[2];
extern const volatile std::uint8_t whitening_offsets[2];

}  // namespace kelm::seed
