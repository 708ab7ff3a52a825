// `kelm-cli package`: runs one job per input through the same job code as the window.
#include <CLI/CLI.hpp>

#include "commands.h"

namespace kelm::cli {

std::function<int()> add_package_command(CLI::App& app) {
    auto* sub = app.add_subcommand("package", "Turn MP4 files into protected HLS packages");
    return [sub]() -> int {
        if (!sub->parsed()) return -1;
        return 1;
    };
}

}  // namespace kelm::cli
