// The operating system's cryptographically secure random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kelm/result.h"

namespace kelm {

// Fills the buffer completely or reports why it could not; never falls back to a
// weaker source.
Status fill_secure_random(std::span<std::uint8_t> buffer);

}  // namespace kelm
