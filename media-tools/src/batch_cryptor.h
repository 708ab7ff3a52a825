// The protection step: slices an MP4 and seals every segment as FFmpeg writes it,
// then writes the sealed playlist.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hls_converter.h"
#include "kelm/result.h"
#include "modules/ciphers.h"
#include "progress.h"

namespace kelm {

// Refuses an input whose stem cannot name a package: one that would not give a
// folder of its own inside the output folder ("", ".", ".."), or whose segment
// entries a playlist reader would take for something else (a leading "#", white
// space at either end, control characters, a backslash). The message names the file.
Status check_package_name(const std::string& input);

// Turns `input` into a protected package in `package_dir`; returns the sealed
// playlist's path. Plain segments never reach a file: each is sealed as FFmpeg
// writes it, into a private folder inside `package_dir`; the package's files
// take their names (replacing an earlier package's) only once all of them are
// complete, the playlist last. On every other way out nothing of this run stays
// behind (a package folder it made is removed again when empty), and an earlier
// package there stays as it was. An interruption fails with "操作被用户中断".
// `progress` is called on this thread, in order, and nothing after the return.
Result<std::string> build_protected_package(const std::string& ffmpeg_dir,
                                            const std::string& input,
                                            const std::string& package_dir,
                                            std::uint32_t segment_duration,
                                            const std::string& control_json,
                                            const InterruptFlag& interrupt,
                                            const ProgressCallback& progress,
                                            JobResourceWatch* watch = nullptr);

// The same under a given root nonce, so that two runs can be compared byte for byte.
Result<std::string> build_protected_package_with_root_nonce(
    const std::string& ffmpeg_dir, const std::string& input, const std::string& package_dir,
    std::uint32_t segment_duration, const std::string& control_json, const InterruptFlag& interrupt,
    const ProgressCallback& progress, JobResourceWatch* watch, const RootNonce& root_nonce);

}  // namespace kelm
