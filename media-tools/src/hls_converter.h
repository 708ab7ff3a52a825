// The FFmpeg slicer: probes an MP4's duration and cuts it, without re-encoding,
// into an HLS VOD playlist and MPEG-TS segments.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

// Told, while FFmpeg still runs, of each segment it has finished writing (it has
// begun the next one): the file's path and the name the playlist gives it. The
// last segment is never announced; the finished playlist lists them all.
using SegmentListener = std::function<void(const std::string& path, const std::string& name)>;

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

// Slices `input` into `output_dir` (a fresh folder: a stem holding "%" is sliced
// under a stand-in name first); returns the playlist's path. Progress goes to
// `progress` (called on this thread, in order) or, without one, to standard output.
// A set `interrupt` flag kills FFmpeg at its next line of output.
Result<std::string> convert_mp4_to_hls(const std::string& ffmpeg_dir, const std::string& input,
                                       const std::string& output_dir,
                                       std::uint32_t segment_duration,
                                       const InterruptFlag& interrupt,
                                       const ProgressCallback& progress,
                                       JobResourceWatch* watch = nullptr,
                                       const SegmentListener& on_segment_written = {});

}  // namespace kelm
