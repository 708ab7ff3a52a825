// Files compiled into the executable (Brotli-compressed at build time).
#pragma once

#include <cstddef>
#include <string_view>

namespace kelm::shell {

struct EmbeddedFile {
    std::string_view path;         // e.g. "/index.html"
    const unsigned char* data;     // Brotli stream
    std::size_t size;              // bytes in `data`
    std::size_t original_size;     // bytes after decompression
};

struct EmbeddedFileSet {
    const EmbeddedFile* files = nullptr;
    std::size_t count = 0;
};

}  // namespace kelm::shell
