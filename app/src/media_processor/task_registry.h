// The task flag registry: the one lock of the program guards everything that
// running jobs share - their interruption flags, the package folders being
// written, and the FFmpeg children and work folders to end if the process quits.
#pragma once

#include <string>

#include "hls_converter.h"
#include "kelm/result.h"

namespace kelm {

// A new, cleared flag under `task_id`; jobs sharing an id each have their own.
InterruptFlag register_task_flag(const std::string& task_id);
// Removes exactly the registration of `flag`.
void unregister_task_flag(const std::string& task_id, const InterruptFlag& flag);

// Marks a package folder as being written; refused with
// "输出目录正被另一个任务使用: " + folder while another job writes it.
Status claim_package_folder(const std::string& folder);
void release_package_folder(const std::string& folder);

// Tracks the children and work folders of every job for abandon_running_jobs().
JobResourceWatch& running_job_resources();

}  // namespace kelm
