// Which addresses belong to the program's own page, and which links may be
// handed to the system's default handler.
#pragma once

#include <string>
#include <string_view>

namespace kelm::shell {

inline constexpr std::string_view kInternalScheme = "kelm";
inline constexpr std::string_view kInternalHost = "localhost";

// True only for kelm://localhost/... : scheme and host compared whole, no
// port and no user part, so look-alikes such as kelm://localhost.evil fail.
bool is_internal_origin(std::string_view uri);

// The internal address of a page path such as "/index.html".
std::string internal_url(std::string_view path);

// True for the links the opener may hand to the default handler:
// http and https addresses with a host, mailto and tel.
bool is_web_link(std::string_view uri);

}  // namespace kelm::shell
