// kelm: the window program. One window on the embedded page; the page calls
// the back end through the command bridge and hears progress as events.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bridge.h"
#include "media_processor.h"
#include "shell.h"
#include "startup.h"

extern const kelm::shell::EmbeddedFileSet kelm_page_files;
extern const kelm::shell::EmbeddedFileSet kelm_icon_files;

namespace {

constexpr std::size_t kStartupStackBytes = 8u * 1024u * 1024u;
constexpr std::chrono::milliseconds kJobEndWait{10000};

bool has_flag(int argc, char** argv, const char* flag) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], flag) == 0) return true;
    }
    return false;
}

kelm::shell::ShellConfig build_config(bool automation) {
    kelm::shell::ShellConfig config;
    config.app_id = "com.kelmora.kelm";
    config.app_name = "kelm";
    config.product_name = "KELM";
    config.version = "1.0.0";
    config.window.label = "main";
    config.window.title = "Kelmora maker 1.0.0";
    config.window.width = 800;
    config.window.height = 700;
    config.window.min_width = 400;
    config.window.min_height = 300;
    config.window.centred = true;
    config.window.resizable = true;
    config.entry_path = "/index.html";
    config.page_files = kelm_page_files;
    config.icon_files = kelm_icon_files;
    config.automation = automation;
    return config;
}

// Jobs may still be running on the pool: end without running destructors
// under them.
[[noreturn]] void end_process(int status) {
    std::fflush(nullptr);
    _exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    kelm::startup::hide_console_window();

    kelm::shell::Shell shell;
    kelm::Result<kelm::shell::CommandHandler> commands = kelm::bridge::make_command_handler(shell);
    if (!commands.ok()) {
        std::fprintf(stderr, "error while running KELM application: %s\n", commands.error().c_str());
        end_process(EXIT_FAILURE);
    }
    shell.with_opener(true).with_dialogs().with_commands(std::move(commands).value());
    // Jobs are cancelled when the window closes and given a moment to clean up
    // after themselves; whatever is still running then is ended outright, so no
    // FFmpeg child or work folder outlives the window.
    shell.on_closed([] {
        if (!kelm::end_all_jobs(kJobEndWait)) kelm::abandon_running_jobs();
    });

    const bool automation = has_flag(argc, argv, "--automation");
    kelm::shell::ShellConfig config;
    kelm::Status built = kelm::startup::run_on_thread_with_stack(kStartupStackBytes,
                                                                 [&] { config = build_config(automation); });
    if (!built.ok()) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", built.error().c_str());
        end_process(EXIT_FAILURE);
    }

    kelm::Status ran = shell.run(config);
    if (!ran.ok()) {
        std::fprintf(stderr, "error while running KELM application: %s\n", ran.error().c_str());
        end_process(EXIT_FAILURE);
    }
    end_process(EXIT_SUCCESS);
}
