// Sub-commands of kelm-cli; each adds itself to the command line and runs when chosen.
#pragma once

#include <functional>

namespace CLI {
class App;
}

namespace kelm::cli {

// Each adds its sub-command and returns its action. After parsing, the action
// returns -1 when its sub-command was not the one chosen, else the exit status.
std::function<int()> add_verify_command(CLI::App& app);
std::function<int()> add_package_command(CLI::App& app);

}  // namespace kelm::cli
