// Serving the embedded page files: lookup by request path, media type and
// decompression.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "embedded_files.h"
#include "kelm/result.h"

namespace kelm::shell {

struct PageFile {
    std::string content_type;  // with charset for text
    std::string body;          // decompressed
};

// Media type by file extension; text types carry "charset=utf-8" (a module
// script of another type is refused by the web view).
std::string_view content_type_for(std::string_view path);

// The embedded file at `request_path` ("/" means "/index.html"), decompressed.
// Returns nullopt for a path that is not embedded; an error for a damaged file.
std::optional<Result<PageFile>> find_page_file(const EmbeddedFileSet& files, std::string_view request_path);

Result<std::string> brotli_decompress(const unsigned char* data, std::size_t size, std::size_t original_size);

}  // namespace kelm::shell
