// The media job: one MP4 in, one protected package out. Both front ends (the
// window's command bridge and kelm-cli) run jobs only through this interface.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kelm/result.h"
#include "progress.h"

namespace kelm {

struct JobRequest {
    std::string mp4_file;          // path of the input MP4 file
    std::string output_dir;        // folder under which the per-video folder is made
    std::uint32_t segment_duration = 10;  // seconds, passed to FFmpeg's -hls_time
    std::string control_json;      // control JSON text, sealed into the playlist
    std::string task_id;           // "single" for the single-file screen
};

// Where a job's progress goes. Called in the order the reports are made, from the
// job's own thread; must return quickly (marshal elsewhere, never wait for a UI).
// Returns an error text when the report could not be sent; the job then writes
// a warning to standard error and goes on.
class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual Status send_progress(const std::string& task_id, ProgressStage stage,
                                 double progress) = 0;
};

// A job taken on but maybe not started yet: its interruption flag is registered
// under its task id from here on, so a cancel that comes while the job waits for
// a worker or runs its checks is not lost. Destroying it removes exactly this
// registration (another job may share the task id).
class AcceptedJob {
public:
    explicit AcceptedJob(const std::string& task_id);
    AcceptedJob(AcceptedJob&& other) noexcept;
    AcceptedJob& operator=(AcceptedJob&&) = delete;
    AcceptedJob(const AcceptedJob&) = delete;
    AcceptedJob& operator=(const AcceptedJob&) = delete;
    ~AcceptedJob();

    const std::shared_ptr<std::atomic<bool>>& flag() const { return flag_; }

private:
    std::string task_id_;
    std::shared_ptr<std::atomic<bool>> flag_;
};

// Runs one job to its end on the calling thread (blocking). Returns the sealed
// playlist's path or one message text ("操作被用户中断" when cancelled).
Result<std::string> process_mp4(const JobRequest& request, std::shared_ptr<ProgressSink> sink);
// The same for a job accepted earlier (the window accepts a job when the page
// asks for it and runs it when a worker is free).
Result<std::string> process_mp4(const JobRequest& request, std::shared_ptr<ProgressSink> sink,
                                AcceptedJob accepted);

// Interruption commands; answered at once, never wait for a job.
void interrupt_operation();
void interrupt_task_operation(const std::string& task_id);
void reset_operation();

// Interrupts every job and waits, at most `timeout`, until no accepted job is
// left; true when none is. Jobs clean up after themselves as they end.
bool end_all_jobs(std::chrono::milliseconds timeout);

// The last resort when jobs did not end in time: kills every running FFmpeg
// child and removes every live work and staging folder (best effort), so
// nothing is left behind when the process ends without waiting for its jobs.
void abandon_running_jobs();

}  // namespace kelm
