/*
 * Builds the record for one progress event from a stage and turns it into compact JSON, keeping
 * the keys in the order they are set.
 */
#include "progress_event.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace kelm {

ProgressEvent make_progress_event(const std::string& task_id, ProgressStage stage, double progress) {
    return ProgressEvent{task_id, std::string(stage_name(stage)), progress};
}

std::string to_json(const ProgressEvent& event) {
    nlohmann::ordered_json record;
    record["task_id"] = event.task_id;
    record["stage"] = event.stage;
    if (std::isfinite(event.progress)) {
        record["progress"] = event.progress;
    } else {
        record["progress"] = nullptr;
    }
    // The JSON has no indentation or line breaks and non-ASCII text is kept as it is; invalid
    // UTF-8 in the task id or stage is replaced instead of throwing.
    return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kelm
