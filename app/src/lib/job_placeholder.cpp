// Stands in for the media job until its implementation is part of the build:
// reports a short run of progress, then fails. Never part of a real build.
#include <atomic>
#include <chrono>
#include <thread>

#include "media_processor.h"

namespace kelm {
namespace {
std::atomic<bool> interrupted{false};
}

Result<std::string> process_mp4(const JobRequest& request, std::shared_ptr<ProgressSink> sink) {
    for (int step = 0; step <= 10; ++step) {
        if (interrupted) return fail("操作被用户中断");
        if (Status sent = sink->send_progress(request.task_id, ProgressStage::Slicing, step * 10.0); !sent.ok()) {
            std::fprintf(stderr, "发送进度事件失败: %s\n", sent.error().c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fail("the media pipeline is not part of this build");
}

void interrupt_operation() { interrupted = true; }
void interrupt_task_operation(const std::string&) { interrupted = true; }
void reset_operation() { interrupted = false; }
void abandon_running_jobs() {}

}  // namespace kelm
