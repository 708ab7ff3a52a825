// The command table the page calls: names, argument reading and the commands
// that are answered at once. No window code here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "command_args.h"
#include "kelm/result.h"
#include "media_processor.h"

namespace kelm::bridge {

enum class Command { Greet, ProcessMp4, InterruptOperation, InterruptTaskOperation, ResetOperation };

// Whole name, case-sensitive.
std::optional<Command> find_command(std::string_view name);

// True when the command runs on the worker pool; the others are answered at once.
bool runs_on_worker(Command command);

// The answer of a command run at once, as JSON text ("null" or a string).
Result<std::string> run_immediate(Command command, const Json& args);

// The job's values, read in the order mp4File, outputDir, segmentDuration,
// controlJson, taskId; the first missing or wrong argument is the answer.
Result<JobRequest> read_process_mp4_args(const Json& args);

std::string greeting(std::string_view name);

}  // namespace kelm::bridge
