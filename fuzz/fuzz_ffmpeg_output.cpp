// FFmpeg's diagnostic output: duration lines, "time=" status lines and the slicing
// percentage they give. Each input line is read as the slicer reads it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ffmpeg_output.h"
#include "fuzz_check.h"
#include "hls_converter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<double> duration;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

        if (auto seconds = kelm::parse_time_to_seconds(line)) {
            // Exactly three parts: two colons.
            FUZZ_CHECK(std::count(line.begin(), line.end(), ':') == 2);
        }
        if (auto found = kelm::parse_ffmpeg_duration(line)) {
            FUZZ_CHECK(line.find("Duration:") != std::string_view::npos);
            if (!duration) duration = found;
        }
        auto elapsed = kelm::parse_elapsed_time(line);
        if (elapsed) FUZZ_CHECK(line.find("time=") != std::string_view::npos);
        if (elapsed && duration) {
            const double percentage = kelm::slicing_percentage(*elapsed, *duration);
            FUZZ_CHECK(!std::isnan(percentage) && percentage <= 100.0);
        }
    }
    return 0;
}
