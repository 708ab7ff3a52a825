// The FFmpeg slicer. FFmpeg runs as a child process; its standard error is read
// line by line for "Duration:" and "time=".
#include "hls_converter.h"

#include "ffmpeg_output.h"
#include "package_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kelm {
namespace {

namespace fs = std::filesystem;

constexpr double seconds_per_hour = 3600.0;
constexpr double seconds_per_minute = 60.0;
constexpr std::size_t duration_field_bytes = 12;
constexpr std::size_t read_buffer_bytes = 8 * 1024;
constexpr std::string_view duration_marker = "Duration:";
constexpr std::string_view segment_suffix = "_%08d.ts";
constexpr std::string_view playlist_extension = ".m3u8";

std::string join_path(const std::string& folder, std::string_view name) {
    return (fs::path(folder) / fs::path(std::string(name))).string();
}

bool path_exists(const std::string& path) {
    std::error_code error;
    return fs::exists(fs::path(path), error);
}

std::string error_code_text(const std::error_code& error) {
    return platform::system_error_text(error.value());
}

// Splits FFmpeg's standard error into lines: at each line feed, dropping it and a
// carriage return just before it. Carriage returns elsewhere stay in the line.
class LineReader {
public:
    explicit LineReader(platform::ChildProcess& child) : child_(child) {}

    // The next line; nothing at the end of the output.
    std::optional<std::string> next() {
        for (;;) {
            std::size_t end = pending_.find('\n', scanned_);
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                scanned_ = 0;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            scanned_ = pending_.size();
            if (finished_) break;
            auto count = child_.read_error_output(buffer_);
            // A broken pipe ends the output like its end would.
            if (!count.ok() || count.value() == 0) {
                finished_ = true;
                continue;
            }
            pending_.append(buffer_.data(), count.value());
        }
        if (pending_.empty()) return std::nullopt;
        std::string line = std::move(pending_);
        pending_.clear();
        scanned_ = 0;
        return line;
    }

    // Like next(), but skips lines that are not valid UTF-8.
    std::optional<std::string> next_text_line() {
        for (;;) {
            auto line = next();
            if (!line || is_valid_utf8(*line)) return line;
        }
    }

private:
    platform::ChildProcess& child_;
    std::array<char, read_buffer_bytes> buffer_{};
    std::string pending_;
    std::size_t scanned_ = 0;
    bool finished_ = false;
};

// Waits for the child, telling the watch before its process id is released.
Result<platform::ExitStatus> wait_for_child(platform::ChildProcess& child,
                                            JobResourceWatch* watch) {
    platform::ProcessId id = child.id();
    auto status = child.wait([watch, id] {
        if (watch != nullptr) watch->child_ended(id);
    });
    // A failed wait leaves the child to the destructor, which reaps it; the
    // watch must have let go of the id before that.
    if (!status.ok() && watch != nullptr) watch->child_ended(id);
    return status;
}

Result<platform::ChildProcess> start_ffmpeg(const std::string& ffmpeg_path,
                                            const std::vector<std::string>& arguments,
                                            JobResourceWatch* watch) {
    auto child = platform::ChildProcess::start(ffmpeg_path, arguments,
                                              platform::ChildProcess::FreedMemory::Keep);
    if (!child.ok()) return prefixed("启动FFmpeg失败: ", child.error());
    if (watch != nullptr) watch->child_started(child.value().id());
    return child;
}

// Checks shared by both operations; returns FFmpeg's path.
Result<std::string> check_ffmpeg_and_input(const std::string& ffmpeg_dir,
                                           const std::string& input) {
    std::string ffmpeg_path = join_path(ffmpeg_dir, platform::ffmpeg_executable_name);
    if (!path_exists(ffmpeg_path)) return fail("FFmpeg不存在: " + ffmpeg_path);
    if (!path_exists(input)) return fail("输入视频不存在: " + input);
    return ffmpeg_path;
}

bool is_decimal_number(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t integer_digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++integer_digits;
    std::size_t fraction_digits = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++fraction_digits;
    }
    if (integer_digits + fraction_digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exponent_digits;
        if (exponent_digits == 0) return false;
    }
    return i == text.size();
}

std::optional<double> parse_decimal(std::string_view text) {
    if (!is_decimal_number(text)) return std::nullopt;
    if (text.front() == '+') text.remove_prefix(1);
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Out-of-range values still read as numbers (infinity or zero), as strtod would give.
    if (error == std::errc::result_out_of_range) {
        return std::strtod(std::string(text).c_str(), nullptr);
    }
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string_view trim_blanks(std::string_view text) {
    constexpr std::string_view white = " \t\n\r\f\v";
    std::size_t first = text.find_first_not_of(white);
    if (first == std::string_view::npos) return {};
    std::size_t last = text.find_last_not_of(white);
    return text.substr(first, last - first + 1);
}

void report_slicing(const ProgressCallback& progress, double percentage) {
    if (progress && *progress) {
        (*progress)(ProgressStage::Slicing, percentage);
    } else {
        std::printf("%.1f%%\n", percentage);
        std::fflush(stdout);
    }
}

Result<std::string> read_text_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return fail(platform::last_system_error_text());
    std::ostringstream content;
    content << file.rdbuf();
    if (file.bad()) return fail(platform::last_system_error_text());
    return content.str();
}

Status write_text_file(const std::string& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return fail(platform::last_system_error_text());
    bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    int write_error = errno;
    if (std::fclose(file) != 0 && written) {
        return fail(platform::last_system_error_text());
    }
    if (!written) return fail(platform::system_error_text(write_error));
    return {};
}

// "<stem>_<digits>.ts" gives the digits; anything else nothing.
std::optional<std::string_view> segment_number(std::string_view name, std::string_view stem) {
    if (name.size() <= stem.size() + 4 || name.substr(0, stem.size()) != stem) return std::nullopt;
    if (name[stem.size()] != '_' || !name.ends_with(".ts")) return std::nullopt;
    std::string_view digits = name.substr(stem.size() + 1, name.size() - stem.size() - 4);
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return digits;
}

std::string numbered_segment_name(std::string_view segment_stem, std::uint64_t number) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "_%08llu.ts", static_cast<unsigned long long>(number));
    return std::string(segment_stem) + digits;
}

// FFmpeg reads "%" in its output names as the start of a number field, and how it
// treats an escaped "%%" differs between its versions. A stem holding "%" is
// therefore sliced under a stand-in name that has none, and the files and the
// playlist's entries get the real name afterwards.
std::string segment_pattern_for(std::string_view stem) {
    std::string pattern(stem);
    pattern += segment_suffix;
    return pattern;
}

std::string stand_in_stem(std::string_view stem) {
    std::string name(stem);
    for (char& c : name) {
        if (c == '%') c = '_';
    }
    return name;
}

// The playlist text with each segment entry under the stand-in stem put under
// the real stem; `on_entry(stand_in_name, real_name)` is told of each.
Result<std::string> with_real_stem(std::string_view text, const std::string& stand_in,
                                   const std::string& stem,
                                   const std::function<Status(std::string_view, const std::string&)>& on_entry) {
    std::string renamed;
    renamed.reserve(text.size() + 64);
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        std::string_view carriage_return;
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
            carriage_return = "\r";
        }
        auto digits = stand_in != stem ? segment_number(line, stand_in) : std::nullopt;
        if (digits) {
            std::string real_name = stem + "_" + std::string(*digits) + ".ts";
            if (on_entry) {
                auto told = on_entry(line, real_name);
                if (!told.ok()) return told.take_error();
            }
            renamed += real_name;
        } else {
            renamed += line;
        }
        renamed += carriage_return;
        if (end != std::string_view::npos) renamed += '\n';
    }
    return renamed;
}

Status rename_to_real_stem(const std::string& output_dir, const std::string& stand_in,
                           const std::string& stem, const std::string& stand_in_playlist,
                           const std::string& playlist) {
    auto text = read_text_file(stand_in_playlist);
    if (!text.ok()) return prefixed("读取.m3u8文件失败: ", text.error());
    auto renamed_text = with_real_stem(text.value(), stand_in, stem,
                                       [&](std::string_view line, const std::string& real_name) -> Status {
        std::error_code error;
        fs::rename(join_path(output_dir, line), join_path(output_dir, real_name), error);
        if (error) return prefixed("重命名分片文件失败: ", error_code_text(error));
        return {};
    });
    if (!renamed_text.ok()) return renamed_text.take_error();
    const std::string& renamed = renamed_text.value();
    auto written = write_text_file(playlist, renamed);
    if (!written.ok()) return prefixed("写入.m3u8文件失败: ", written.error());
    std::error_code ignored;
    fs::remove(stand_in_playlist, ignored);
    return {};
}

}  // namespace

std::optional<std::string> file_stem(std::string_view path) {
    std::string name = fs::path(std::string(path)).filename().string();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

std::optional<double> parse_time_to_seconds(std::string_view text) {
    std::array<std::string_view, 3> parts;
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = text.find(':', start);
        if (count == parts.size()) return std::nullopt;
        parts[count++] = text.substr(start, colon == std::string_view::npos ? colon : colon - start);
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (count != parts.size()) return std::nullopt;
    auto hours = parse_decimal(parts[0]);
    auto minutes = parse_decimal(parts[1]);
    auto seconds = parse_decimal(parts[2]);
    if (!hours || !minutes || !seconds) return std::nullopt;
    return *minutes * seconds_per_minute + *hours * seconds_per_hour + *seconds;
}

std::optional<double> parse_ffmpeg_duration(std::string_view line) {
    std::size_t at = line.find(duration_marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t start = at + duration_marker.size();
    if (line.size() - start < duration_field_bytes) return std::nullopt;
    std::size_t end = start + duration_field_bytes;
    // The field must end on a character boundary, not inside a multi-byte character.
    if (end < line.size() && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) {
        return std::nullopt;
    }
    return parse_time_to_seconds(trim_blanks(line.substr(start, duration_field_bytes)));
}

Result<double> get_video_duration(const std::string& ffmpeg_dir, const std::string& input,
                                  JobResourceWatch* watch) {
    auto ffmpeg_path = check_ffmpeg_and_input(ffmpeg_dir, input);
    if (!ffmpeg_path.ok()) return std::move(ffmpeg_path).take_error();
    if (!is_valid_utf8(ffmpeg_path.value())) return fail("无法转换FFmpeg路径");
    if (!is_valid_utf8(input)) return fail("无法转换输入视频路径");

    auto child = start_ffmpeg(ffmpeg_path.value(), {"-i", input}, watch);
    if (!child.ok()) return std::move(child).take_error();

    LineReader lines(child.value());
    while (auto line = lines.next_text_line()) {
        if (line->find(duration_marker) == std::string::npos) continue;
        if (auto duration = parse_ffmpeg_duration(*line)) {
            // The rest of FFmpeg's output and its exit status do not matter here;
            // a probe that lingers is not waited for.
            (void)child.value().kill();
            child.value().close_error_output();
            (void)wait_for_child(child.value(), watch);
            return *duration;
        }
    }
    auto status = wait_for_child(child.value(), watch);
    if (!status.ok()) return prefixed("等待FFmpeg完成失败: ", status.error());
    if (!status.value().success()) {
        return fail("FFmpeg执行失败，退出码: " + platform::exit_status_text(status.value()));
    }
    return fail("无法从FFmpeg输出中解析视频时长");
}

namespace {

// What both slicing operations give FFmpeg and where its files go.
struct SlicePlan {
    std::string ffmpeg_path;
    std::string stem;                  // the input's stem: the package's names
    std::string ffmpeg_stem;           // the stem FFmpeg is given (no "%")
    std::string playlist_path;         // the playlist under the real stem
    std::string ffmpeg_playlist_path;  // the playlist FFmpeg writes
    std::vector<std::string> arguments;

    std::string ffmpeg_segment_path(const std::string& dir, std::uint64_t number) const {
        return join_path(dir, numbered_segment_name(ffmpeg_stem, number));
    }
};

Result<SlicePlan> plan_slicing(const std::string& ffmpeg_dir, const std::string& input,
                               const std::string& output_dir, std::uint32_t segment_duration) {
    auto ffmpeg_path = check_ffmpeg_and_input(ffmpeg_dir, input);
    if (!ffmpeg_path.ok()) return std::move(ffmpeg_path).take_error();

    if (!path_exists(output_dir)) {
        std::error_code error;
        fs::create_directories(fs::path(output_dir), error);
        if (error) return prefixed("创建输出目录失败: ", error_code_text(error));
    }

    SlicePlan plan;
    plan.ffmpeg_path = std::move(ffmpeg_path).value();
    auto stem = file_stem(input);
    if (!stem || !is_valid_utf8(*stem)) return fail("无法获取视频文件名");
    plan.stem = *stem;
    plan.ffmpeg_stem = stem->find('%') == std::string::npos ? *stem : stand_in_stem(*stem);

    plan.playlist_path = join_path(output_dir, plan.stem + std::string(playlist_extension));
    plan.ffmpeg_playlist_path =
        join_path(output_dir, plan.ffmpeg_stem + std::string(playlist_extension));
    std::string segment_path_pattern = join_path(output_dir, segment_pattern_for(plan.ffmpeg_stem));

    if (!is_valid_utf8(plan.ffmpeg_path)) return fail("无法转换FFmpeg路径");
    if (!is_valid_utf8(input)) return fail("无法转换输入视频路径");
    if (!is_valid_utf8(plan.playlist_path)) return fail("无法转换播放列表路径");
    if (!is_valid_utf8(segment_path_pattern)) return fail("无法转换分片文件路径");

    plan.arguments = {"-i",
                      input,
                      "-c",
                      "copy",
                      "-hls_time",
                      std::to_string(segment_duration),
                      "-hls_playlist_type",
                      "vod",
                      "-hls_segment_filename",
                      segment_path_pattern,
                      plan.ffmpeg_playlist_path,
                      "-y"};
    return plan;
}

// Kills FFmpeg after an interruption or a failure of ours, and reaps it.
void stop_ffmpeg(platform::ChildProcess& child, JobResourceWatch* watch) {
    auto killed = child.kill();
    if (!killed.ok()) {
        std::fprintf(stderr, "警告：尝试终止FFmpeg进程时出错: %s\n", killed.error().c_str());
    }
    // Reaped at once (it is dying), so no zombie stays behind.
    child.close_error_output();
    (void)wait_for_child(child, watch);
}

// Turns FFmpeg's standard error into lines and the lines into progress.
class StatusLines {
public:
    explicit StatusLines(const ProgressCallback& progress) : progress_(progress) {}

    void append(std::string_view bytes) {
        pending_.append(bytes);
        std::size_t start = 0;
        for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string_view line(pending_.data() + start, end - start);
            if (line.ends_with('\r')) line.remove_suffix(1);
            take(line);
        }
        pending_.erase(0, start);
    }

    void finish() {
        if (!pending_.empty()) take(pending_);
        pending_.clear();
    }

    const std::optional<double>& duration() const { return duration_; }

private:
    void take(std::string_view line) {
        if (!is_valid_utf8(line)) return;
        if (!duration_ && line.find(duration_marker) != std::string_view::npos) {
            duration_ = parse_ffmpeg_duration(line);
        }
        auto elapsed = parse_elapsed_time(line);
        if (elapsed && duration_) report_slicing(progress_, slicing_percentage(*elapsed, *duration_));
    }

    const ProgressCallback& progress_;
    std::string pending_;
    std::optional<double> duration_;
};

bool has_end_tag(std::string_view playlist_text) {
    for (std::string_view line : split_playlist_lines(playlist_text)) {
        if (trim_white_space(line) == "#EXT-X-ENDLIST") return true;
    }
    return false;
}

// The playlist FFmpeg wrote, with its entries under the real stem; checked to be
// complete and to list exactly `streamed`.
Result<std::string> finished_playlist_text(const SlicePlan& plan,
                                           const std::vector<std::string>& streamed) {
    auto text = read_text_file(plan.ffmpeg_playlist_path);
    if (!text.ok()) return prefixed("读取.m3u8文件失败: ", text.error());
    auto renamed_text = with_real_stem(text.value(), plan.ffmpeg_stem, plan.stem, {});
    if (!renamed_text.ok()) return renamed_text.take_error();
    const std::string& renamed = renamed_text.value();
    if (!is_valid_utf8(renamed)) return fail("读取.m3u8文件失败: 文件内容不是有效的UTF-8文本");
    // What is no media playlist at all is for the caller to report.
    auto entries = read_segment_entries(renamed);
    if (!entries.ok()) return renamed;
    // FFmpeg may end "successfully" with a cut-short playlist (a full disk, say).
    if (!has_end_tag(renamed) || entries.value() != streamed) {
        return fail("FFmpeg生成的播放列表不完整");
    }
    return renamed;
}

// The segment pipes. A pipe's reading end is opened only once the pipe after it
// exists, and FFmpeg's open of a pipe waits for its reader, so FFmpeg can never
// reach a segment name that is not a pipe yet. The next segment's pipe is open
// ahead, so FFmpeg goes on to it while the current one is still being read.
class SegmentPipes {
public:
    SegmentPipes(const SlicePlan& plan, std::string work_dir)
        : plan_(plan), work_dir_(std::move(work_dir)) {}
    ~SegmentPipes() {
        reader_.reset();
        next_.reset();
        std::error_code ignored;
        for (std::uint64_t n = current_; n < made_; ++n) {
            fs::remove(plan_.ffmpeg_segment_path(work_dir_, n), ignored);
        }
    }
    SegmentPipes(const SegmentPipes&) = delete;
    SegmentPipes& operator=(const SegmentPipes&) = delete;

    Status open_first() { return open(0); }

    // Done with the current segment: its pipe goes, the next one is current.
    Status advance() {
        reader_.reset();
        std::error_code ignored;
        fs::remove(plan_.ffmpeg_segment_path(work_dir_, current_), ignored);
        return open(current_ + 1);
    }

    const platform::PipeReader* reader() const { return reader_ ? &*reader_ : nullptr; }
    platform::PipeReader& current() { return *reader_; }
    std::uint64_t number() const { return current_; }

private:
    Status make_up_to(std::uint64_t last) {
        for (; made_ <= last; ++made_) {
            auto made = platform::PipeReader::make(plan_.ffmpeg_segment_path(work_dir_, made_));
            if (!made.ok()) return made;
        }
        return {};
    }

    Status open(std::uint64_t number) {
        if (auto made = make_up_to(number + 2); !made.ok()) return made;
        if (next_) {
            reader_ = std::move(next_);
            next_.reset();
        } else {
            auto reader = platform::PipeReader::open(plan_.ffmpeg_segment_path(work_dir_, number));
            if (!reader.ok()) return reader.take_error();
            reader_.emplace(std::move(reader).value());
        }
        current_ = number;
        auto next = platform::PipeReader::open(plan_.ffmpeg_segment_path(work_dir_, number + 1));
        if (!next.ok()) return next.take_error();
        next_.emplace(std::move(next).value());
        return {};
    }

    const SlicePlan& plan_;
    std::string work_dir_;
    std::optional<platform::PipeReader> reader_;
    std::optional<platform::PipeReader> next_;
    std::uint64_t current_ = 0;
    std::uint64_t made_ = 0;  // pipes 0 .. made_ - 1 exist
};

constexpr std::size_t stream_buffer_bytes = 256 * 1024;
constexpr int activity_wait_ms = 100;
// Reads wait for this much in the pipe (at most half of what it holds, so that
// FFmpeg does not block meanwhile), or at most `gather_wait`.
constexpr std::size_t gather_bytes = 192 * 1024;
constexpr auto gather_wait = std::chrono::microseconds(500);

}  // namespace

Result<std::string> convert_mp4_to_hls(const std::string& ffmpeg_dir, const std::string& input,
                                       const std::string& output_dir,
                                       std::uint32_t segment_duration,
                                       const InterruptFlag& interrupt,
                                       const ProgressCallback& progress,
                                       JobResourceWatch* watch) {
    auto plan = plan_slicing(ffmpeg_dir, input, output_dir, segment_duration);
    if (!plan.ok()) return plan.take_error();
    auto child = start_ffmpeg(plan->ffmpeg_path, plan->arguments, watch);
    if (!child.ok()) return std::move(child).take_error();

    std::optional<double> duration;
    LineReader lines(child.value());
    while (auto line = lines.next_text_line()) {
        if (interrupt && interrupt->load()) {
            stop_ffmpeg(child.value(), watch);
            return fail("操作已被用户中断");
        }
        if (!duration && line->find(duration_marker) != std::string::npos) {
            duration = parse_ffmpeg_duration(*line);
        }
        auto elapsed = parse_elapsed_time(*line);
        if (elapsed && duration) report_slicing(progress, slicing_percentage(*elapsed, *duration));
    }

    auto status = wait_for_child(child.value(), watch);
    if (!status.ok()) return prefixed("等待FFmpeg完成失败: ", status.error());
    if (!status.value().success()) {
        return fail("FFmpeg执行失败，退出码: " + platform::exit_status_text(status.value()));
    }
    if (plan->ffmpeg_stem != plan->stem) {
        auto renamed = rename_to_real_stem(output_dir, plan->ffmpeg_stem, plan->stem,
                                           plan->ffmpeg_playlist_path, plan->playlist_path);
        if (!renamed.ok()) return renamed.take_error();
    }
    // FFmpeg's last status line comes before the end of the input; a finished run
    // shows as finished.
    if (duration) report_slicing(progress, 100.0);
    return plan->playlist_path;
}

Result<std::string> stream_mp4_to_hls(const std::string& ffmpeg_dir, const std::string& input,
                                      const std::string& work_dir,
                                      std::uint32_t segment_duration,
                                      const InterruptFlag& interrupt,
                                      const ProgressCallback& progress, SegmentSink& sink,
                                      JobResourceWatch* watch, InputReport* input_report) {
    auto plan = plan_slicing(ffmpeg_dir, input, work_dir, segment_duration);
    if (!plan.ok()) return plan.take_error();

    SegmentPipes pipes(plan.value(), work_dir);
    if (auto opened = pipes.open_first(); !opened.ok()) {
        return prefixed("创建分片管道失败: ", opened.error());
    }
    auto child = start_ffmpeg(plan->ffmpeg_path, plan->arguments, watch);
    if (!child.ok()) return std::move(child).take_error();

    StatusLines lines(progress);
    // Whatever way the run ends, the caller learns whether FFmpeg could read the input.
    struct ReportOut {
        const StatusLines& lines;
        InputReport* out;
        ~ReportOut() {
            if (out != nullptr) *out = InputReport{true, lines.duration()};
        }
    } report_out{lines, input_report};
    // Holds plain segment bytes until the sink has sealed them in place.
    struct WipedBuffer {
        std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(stream_buffer_bytes);
        ~WipedBuffer() { secure_wipe(bytes); }
    } wiped;
    std::vector<std::uint8_t>& buffer = wiped.bytes;
    std::vector<std::string> streamed;
    bool in_segment = false;
    bool gathered = false;
    auto fail_run = [&](Error error) -> Error {
        stop_ffmpeg(child.value(), watch);
        return error;
    };

    for (;;) {
        if (interrupt && interrupt->load()) return fail_run(fail("操作被用户中断"));
        auto activity = child.value().wait_for_activity(pipes.reader(), activity_wait_ms);
        if (!activity.ok()) return fail_run(prefixed("等待FFmpeg输出失败: ", activity.error()));

        if (activity->error_output) {
            auto count = child.value().read_error_output(
                std::span<char>(reinterpret_cast<char*>(buffer.data()), buffer.size()));
            if (!count.ok() || count.value() == 0) {
                child.value().close_error_output();
            } else {
                lines.append(std::string_view(reinterpret_cast<char*>(buffer.data()), count.value()));
            }
        }
        if (activity->pipe_data) {
            // FFmpeg writes in small pieces; letting a few of them gather in the
            // pipe first saves most wake-ups and system calls on both sides.
            if (!activity->pipe_closed && !gathered &&
                pipes.current().available() < std::min(gather_bytes, pipes.current().capacity() / 2)) {
                gathered = true;
                std::this_thread::sleep_for(gather_wait);
                continue;
            }
            gathered = false;
            auto count = pipes.current().read(buffer);
            if (!count.ok()) return fail_run(prefixed("读取分片失败: ", count.error()));
            if (count.value() > 0) {
                if (!in_segment) {
                    auto begun = sink.begin_segment(numbered_segment_name(plan->stem, pipes.number()));
                    if (!begun.ok()) return fail_run(begun.take_error());
                    in_segment = true;
                }
                auto written = sink.write(std::span<std::uint8_t>(buffer.data(), count.value()));
                if (!written.ok()) return fail_run(written.take_error());
            }
        } else if (activity->pipe_closed) {
            // FFmpeg has closed the segment and all of it has been read: it is complete.
            const std::string name = numbered_segment_name(plan->stem, pipes.number());
            if (!in_segment) {
                auto begun = sink.begin_segment(name);
                if (!begun.ok()) return fail_run(begun.take_error());
            }
            auto ended = sink.end_segment();
            if (!ended.ok()) return fail_run(ended.take_error());
            in_segment = false;
            streamed.push_back(name);
            auto advanced = pipes.advance();
            if (!advanced.ok()) return fail_run(prefixed("创建分片管道失败: ", advanced.error()));
        } else if (activity->ended && !activity->error_output) {
            break;  // nothing left to read
        }
    }
    lines.finish();

    auto status = wait_for_child(child.value(), watch);
    if (!status.ok()) return prefixed("等待FFmpeg完成失败: ", status.error());
    if (!status.value().success()) {
        return fail("FFmpeg执行失败，退出码: " + platform::exit_status_text(status.value()));
    }
    // A segment FFmpeg began but never closed cannot belong to a finished run.
    if (in_segment) return fail("FFmpeg生成的播放列表不完整");
    if (!lines.duration()) return fail("无法从FFmpeg输出中解析视频时长");

    auto text = finished_playlist_text(plan.value(), streamed);
    if (!text.ok()) return text.take_error();
    if (plan->ffmpeg_stem != plan->stem) {
        auto written = write_text_file(plan->playlist_path, text.value());
        if (!written.ok()) return prefixed("写入.m3u8文件失败: ", written.error());
    }
    report_slicing(progress, 100.0);
    return plan->playlist_path;
}

}  // namespace kelm
