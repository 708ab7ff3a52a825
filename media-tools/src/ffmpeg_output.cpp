/*
 * Parses FFmpeg status lines for elapsed time and turns that time, against the input's duration,
 * into a slicing percentage capped at 100.
 */
#include "ffmpeg_output.h"

#include <cmath>

#include "hls_converter.h"

namespace kelm {
namespace {

constexpr std::string_view time_marker = "time=";
constexpr double full_percentage = 100.0;

}  // namespace

std::optional<double> parse_elapsed_time(std::string_view line) {
    std::size_t at = line.find(time_marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(at + time_marker.size());
    std::size_t blank = value.find(' ');
    // In "time=00:00:05.00 bitrate=…", only "00:00:05.00" is parsed.
    if (blank != std::string_view::npos) value = value.substr(0, blank);
    return parse_time_to_seconds(value);
}

double slicing_percentage(double elapsed, double duration) {
    double percentage = elapsed / duration * full_percentage;
    // A zero duration gives NaN (0/0) or infinity; both report 100.
    if (std::isnan(percentage) || percentage > full_percentage) return full_percentage;
    return percentage;
}

}  // namespace kelm
