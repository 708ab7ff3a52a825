/*
 * Maps command names from the page to Command values and answers the commands that need no worker.
 * greet returns a JSON string. The three interruption commands call into the job code and return
 * the JSON text null. process_mp4 arguments are read here into a JobRequest, but run_immediate
 * refuses to run that command itself.
 */
#include "commands.h"

#include <array>
#include <utility>

namespace kelm::bridge {
namespace {

struct Entry {
    std::string_view name;
    Command command;
};

// Lookup is a linear, exact and case-sensitive comparison; unknown names give nullopt.
constexpr std::array<Entry, 5> kCommands{{
    {"greet", Command::Greet},
    {"process_mp4", Command::ProcessMp4},
    {"interrupt_operation", Command::InterruptOperation},
    {"interrupt_task_operation", Command::InterruptTaskOperation},
    {"reset_operation", Command::ResetOperation},
}};

std::string json_string(const std::string& text) {
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::optional<Command> find_command(std::string_view name) {
    for (const Entry& entry : kCommands) {
        if (entry.name == name) return entry.command;
    }
    return std::nullopt;
}

bool runs_on_worker(Command command) { return command == Command::ProcessMp4; }

std::string greeting(std::string_view name) {
    return "Hello, " + std::string(name) + "! The KELM back end is listening.";
}

Result<std::string> run_immediate(Command command, const Json& args) {
    switch (command) {
        case Command::Greet: {
            Result<std::string> name = read_text(args, "greet", "name");
            if (!name.ok()) return std::move(name).take_error();
            // The greeting is returned as JSON string text, like every answer here.
            return json_string(greeting(name.value()));
        }
        case Command::InterruptOperation:
            interrupt_operation();
            return std::string("null");
        case Command::InterruptTaskOperation: {
            Result<std::string> task_id = read_text(args, "interrupt_task_operation", "taskId");
            if (!task_id.ok()) return std::move(task_id).take_error();
            interrupt_task_operation(task_id.value());
            return std::string("null");
        }
        case Command::ResetOperation:
            reset_operation();
            return std::string("null");
        case Command::ProcessMp4:
            break;
    }
    // Reached only for ProcessMp4, because every other case returns inside the switch.
    return fail("process_mp4 runs on the worker pool");
}

// Keys are read in the order mp4File, outputDir, segmentDuration, controlJson, taskId, and the
// first missing or invalid one is the error reported. The request is filled only after all five
// reads succeed.
Result<JobRequest> read_process_mp4_args(const Json& args) {
    constexpr std::string_view kName = "process_mp4";
    JobRequest request;
    Result<std::string> mp4_file = read_text(args, kName, "mp4File");
    if (!mp4_file.ok()) return std::move(mp4_file).take_error();
    Result<std::string> output_dir = read_text(args, kName, "outputDir");
    if (!output_dir.ok()) return std::move(output_dir).take_error();
    Result<std::uint32_t> segment_duration = read_u32(args, kName, "segmentDuration");
    if (!segment_duration.ok()) return std::move(segment_duration).take_error();
    Result<std::string> control_json = read_text(args, kName, "controlJson");
    if (!control_json.ok()) return std::move(control_json).take_error();
    Result<std::string> task_id = read_text(args, kName, "taskId");
    if (!task_id.ok()) return std::move(task_id).take_error();
    request.mp4_file = std::move(mp4_file).value();
    request.output_dir = std::move(output_dir).value();
    request.segment_duration = segment_duration.value();
    request.control_json = std::move(control_json).value();
    request.task_id = std::move(task_id).value();
    return request;
}

}  // namespace kelm::bridge
