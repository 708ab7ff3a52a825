// UTF-8 validity: paths and texts that must be valid Unicode are checked with it.
#pragma once

#include <string_view>

namespace kelm {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace kelm
