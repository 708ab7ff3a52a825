/*
 * Turns a request path into a served page file. find_page_file maps an empty path or "/" to
 * "/index.html" and scans the embedded set in order for an exact path match. It Brotli-decodes the
 * match into a buffer of its recorded original size and pairs the result with a media type taken
 * from the path's extension. A path not in the set gives nullopt. A stream that fails to decode,
 * or decodes to another length, gives an error.
 */
#include "page_assets.h"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace kelm::shell {

std::string_view content_type_for(std::string_view path) {
    struct Entry {
        std::string_view extension;
        std::string_view type;
    };
    // Matched as a case-sensitive suffix in table order, so "/app.mjs" gets the ".mjs" entry and
    // "/LOGO.PNG" matches nothing and falls back to octet-stream.
    static constexpr std::array<Entry, 8> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
    }};
    for (const Entry& entry : kTypes) {
        if (path.size() >= entry.extension.size() &&
            path.substr(path.size() - entry.extension.size()) == entry.extension) {
            return entry.type;
        }
    }
    return "application/octet-stream";
}

Result<std::string> brotli_decompress(const unsigned char* data, std::size_t size, std::size_t original_size) {
    // The buffer is sized from the recorded length up front; the decoder reports how many bytes it
    // wrote, so output longer or shorter than recorded counts as damage.
    std::string out(original_size, '\0');
    std::size_t decoded_size = original_size;
    const BrotliDecoderResult result = BrotliDecoderDecompress(
        size, data, &decoded_size, reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != original_size) {
        return fail("embedded file is damaged (Brotli stream does not decode)");
    }
    return out;
}

std::optional<Result<PageFile>> find_page_file(const EmbeddedFileSet& files, std::string_view request_path) {
    const std::string_view path = (request_path.empty() || request_path == "/") ? "/index.html" : request_path;
    for (std::size_t i = 0; i < files.count; ++i) {
        const EmbeddedFile& file = files.files[i];
        if (file.path != path) continue;
        Result<std::string> body = brotli_decompress(file.data, file.size, file.original_size);
        if (!body.ok()) return Result<PageFile>(std::move(body).take_error());
        return Result<PageFile>(PageFile{std::string(content_type_for(path)), std::move(body).value()});
    }
    return std::nullopt;
}

}  // namespace kelm::shell
