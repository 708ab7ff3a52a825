// The record sent with every progress-update event.
#pragma once

#include <string>

#include "progress.h"

namespace kelm {

struct ProgressEvent {
    std::string task_id;
    std::string stage;  // "Slicing" or "Encryption"
    double progress = 0;  // 0 to 100
};

ProgressEvent make_progress_event(const std::string& task_id, ProgressStage stage, double progress);

// {"task_id":...,"stage":...,"progress":...} in that order; a progress that is
// not finite is written as null.
std::string to_json(const ProgressEvent& event);

}  // namespace kelm
