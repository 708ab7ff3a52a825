// The protection step: slices an MP4 into a private work folder, encrypts every
// segment into the package folder and writes the sealed playlist.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hls_converter.h"
#include "kelm/result.h"
#include "progress.h"

namespace kelm {

// Turns `input` into a protected package in `package_dir`; returns the sealed
// playlist's path. Checks `interrupt` before each segment; after an interruption
// the package's files are gone and the result is "操作被用户中断".
// `progress` is called on this thread, in order, and nothing after the return.
Result<std::string> build_protected_package(const std::string& ffmpeg_dir,
                                            const std::string& input,
                                            const std::string& package_dir,
                                            std::uint32_t segment_duration,
                                            const std::string& control_json,
                                            const InterruptFlag& interrupt,
                                            const ProgressCallback& progress,
                                            JobResourceWatch* watch = nullptr);

// Deletes the package named by `stem` from `folder`: its playlist (stem + ".m3u8")
// and its segments (stem + "_" + 8 digits + ".ts"), extensions in any letter case.
// Other files stay; the folder goes only when nothing is left in it.
Status cleanup_encrypted_files(const std::string& folder, std::string_view stem);

}  // namespace kelm
