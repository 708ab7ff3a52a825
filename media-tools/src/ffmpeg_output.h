// Reading FFmpeg's status lines: the elapsed time of a "time=" report and the
// slicing percentage it gives.
#pragma once

#include <optional>
#include <string_view>

namespace kelm {

// The elapsed seconds of the first "time=" in the line (its value runs to the next
// blank); nothing when there is none or it is not "HH:MM:SS.ss".
std::optional<double> parse_elapsed_time(std::string_view line);

// elapsed / duration * 100, at most 100; a result that is not a number is 100.
double slicing_percentage(double elapsed, double duration);

}  // namespace kelm
