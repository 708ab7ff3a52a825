// kelm-cli: the headless front end. `package` runs jobs, `verify` reads a package back.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>
#include <vector>

#include "commands.h"

// Registers the package and verify sub-commands and requires exactly one of them. CLI11_PARSE
// exits on parse errors, help and --version. Otherwise the actions run in order until one returns
// a status of 0 or more, and that status becomes the exit code.
int main(int argc, char** argv) {
    CLI::App app{"KELM 1.0.0 - turns MP4 files into protected HLS packages", "kelm-cli"};
    app.set_version_flag("--version", "kelm-cli 1.0.0");
    app.require_subcommand(1);

    std::vector<std::function<int()>> actions;
    actions.push_back(kelm::cli::add_package_command(app));
    actions.push_back(kelm::cli::add_verify_command(app));

    CLI11_PARSE(app, argc, argv);
    for (auto& action : actions) {
        if (action) {
            int status = action();
            if (status >= 0) return status;
        }
    }
    return 0;
}
