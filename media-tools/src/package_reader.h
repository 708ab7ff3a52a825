// The reading side of the protected package, as a player reads it: the sealed
// configuration from the playlist's second line, then every segment's seal.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "kelm/result.h"
#include "modules/ciphers.h"

namespace kelm {

// The tag that closes a complete VOD playlist; a package without it is unfinished.
inline constexpr std::string_view kEndListTag = "#EXT-X-ENDLIST";

// True for a segment entry that names a file directly in the package folder: not
// empty, no "/" or "\", not "." or "..", no NUL.
bool is_plain_segment_name(std::string_view entry);

struct PackageReading {
    // The sealed bytes of one segment; the entry is always a plain name.
    std::function<Result<Bytes>(const std::string& entry)> read_segment;
    // Told of the opened configuration JSON text (optional).
    std::function<void(std::string_view config_json)> on_config;
    // Told of each opened segment in playlist order; the plaintext is wiped after
    // the call (optional). A failure stops the reading with its message.
    std::function<Status(const std::string& entry, const Bytes& plain)> on_segment;
};

// Reads a package: the playlist's text and its file name (the config nonce's
// input), and each segment through `reading`. Stops at the first fault with one
// message naming it.
Status read_package(std::string_view playlist_text, std::string_view playlist_name, const PackageReading& reading);

}  // namespace kelm
