// The steps of a media job, each usable on its own (the tests call them).
#pragma once

#include <cstdint>
#include <string>

#include "hls_converter.h"
#include "kelm/result.h"
#include "progress.h"

namespace kelm {

// The first folder that holds the FFmpeg program: the executable's folder, its
// "resources" sub-folder, "KELM" under $APPDATA, then the build-time fallback.
// Without a match, the executable's folder (later checks report it).
Result<std::string> find_ffmpeg_dir();

// Checks made before anything is created and before FFmpeg runs: the input's
// name usable for a package, the control JSON well-formed, FFmpeg and the input
// present. (That FFmpeg can read the input shows when it slices.)
Status check_job_request(const std::string& mp4_file, const std::string& control_json);

// Builds the package in `package_dir`; on every way out but success the folder
// is left as it was.
Result<std::string> run_media_job(const std::string& ffmpeg_dir, const std::string& mp4_file,
                                  const std::string& package_dir, std::uint32_t segment_duration,
                                  const std::string& control_json, const InterruptFlag& interrupt,
                                  const ProgressCallback& progress,
                                  JobResourceWatch* watch = nullptr);

}  // namespace kelm
