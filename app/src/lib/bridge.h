// Joins the command table and the event channel to the window shell.
#pragma once

#include <memory>

#include "kelm/result.h"
#include "media_processor.h"
#include "shell.h"

namespace kelm::bridge {

// Sends each report as a progress-update event; returns at once.
class ShellProgressSink final : public ProgressSink {
public:
    explicit ShellProgressSink(shell::Shell& shell) : shell_(shell) {}
    Status send_progress(const std::string& task_id, ProgressStage stage, double progress) override;

private:
    shell::Shell& shell_;
};

// The shell's command handler: greet and the interruption commands are
// answered at once on the window thread; process_mp4 goes to a worker pool
// with one worker per logical processor and is answered from there.
Result<shell::CommandHandler> make_command_handler(shell::Shell& shell);

}  // namespace kelm::bridge
