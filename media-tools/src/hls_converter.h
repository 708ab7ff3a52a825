// The FFmpeg slicer: probes an MP4's duration and cuts it, without re-encoding,
// into an HLS VOD playlist and MPEG-TS segments.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelm/platform.h"
#include "kelm/result.h"
#include "utf8_text.h"
#include "progress.h"

namespace kelm {

using InterruptFlag = std::shared_ptr<std::atomic<bool>>;

// Told about every FFmpeg child and work folder while it lives, so that the owner
// of a job can end them when the process has to quit without waiting for the job.
class JobResourceWatch {
public:
    virtual ~JobResourceWatch() = default;
    virtual void child_started(platform::ProcessId id) = 0;
    virtual void child_ended(platform::ProcessId id) = 0;
    virtual void work_folder_created(const std::string& path) = 0;
    virtual void work_folder_removed(const std::string& path) = 0;
};

// Takes the segments of a slicing as FFmpeg writes them, one after the other.
// A failure from any call ends the slicing with that failure.
class SegmentSink {
public:
    virtual ~SegmentSink() = default;
    // A new segment starts; `name` is the one the playlist gives it.
    virtual Status begin_segment(const std::string& name) = 0;
    // The segment's next bytes; the sink may change them in place.
    virtual Status write(std::span<std::uint8_t> bytes) = 0;
    // The segment is complete.
    virtual Status end_segment() = 0;
};

// The file name without its last extension ("clip.part1.mp4" gives "clip.part1",
// ".mp4" gives ".mp4"); nothing when the path has no file name.
std::optional<std::string> file_stem(std::string_view path);


// "HH:MM:SS.ss" as seconds; nothing unless all three parts are plain decimal numbers.
std::optional<double> parse_time_to_seconds(std::string_view text);

// The duration from FFmpeg's "Duration: 00:01:23.45, ..." line.
std::optional<double> parse_ffmpeg_duration(std::string_view line);

// Length of the input in seconds, as FFmpeg reports it.
Result<double> get_video_duration(const std::string& ffmpeg_dir, const std::string& input,
                                  JobResourceWatch* watch = nullptr);

// What FFmpeg made of the input during a slicing run.
struct InputReport {
    bool ffmpeg_ran = false;          // FFmpeg was started
    std::optional<double> duration;   // the length it reported; empty: it could not read it
};

// Slices `input` into `output_dir` (a fresh folder: a stem holding "%" is sliced
// under a stand-in name first); returns the playlist's path. Progress goes to
// `progress` (called on this thread, in order) or, without one, to standard output.
// A set `interrupt` flag kills FFmpeg at its next line of output.
Result<std::string> convert_mp4_to_hls(const std::string& ffmpeg_dir, const std::string& input,
                                       const std::string& output_dir,
                                       std::uint32_t segment_duration,
                                       const InterruptFlag& interrupt,
                                       const ProgressCallback& progress,
                                       JobResourceWatch* watch = nullptr);

// Slices like convert_mp4_to_hls, but no segment ever becomes a file: FFmpeg
// writes each into a named pipe in `work_dir` and its bytes go straight to
// `sink`. Only FFmpeg's playlist is written to `work_dir`; its path is returned.
// Succeeds only when FFmpeg ended well and its playlist is complete (end tag)
// and lists exactly the segments given to `sink`, in order. A set `interrupt`
// ends FFmpeg at once and fails with "操作被用户中断". `input_report`, when
// given, tells what FFmpeg made of the input, so that a caller can tell an
// unreadable input from a failed slicing.
Result<std::string> stream_mp4_to_hls(const std::string& ffmpeg_dir, const std::string& input,
                                      const std::string& work_dir,
                                      std::uint32_t segment_duration,
                                      const InterruptFlag& interrupt,
                                      const ProgressCallback& progress, SegmentSink& sink,
                                      JobResourceWatch* watch = nullptr,
                                      InputReport* input_report = nullptr);

}  // namespace kelm
