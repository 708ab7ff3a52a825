// The window shell: one window showing the embedded page from the internal
// origin, a command bridge, an event channel and the dialog and opener
// facilities. Everything that touches GTK or WebKit lives behind this header.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "embedded_files.h"
#include "kelm/result.h"

namespace kelm::shell {

struct WindowSettings {
    std::string label;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool centred = true;
    bool resizable = true;
};

// Read once at start; nothing changes it while the program runs.
struct ShellConfig {
    std::string app_id;        // reverse-domain identifier, also the desktop entry's name
    std::string app_name;      // program name (what WebDriver sessions ask for)
    std::string product_name;  // shown to the user
    std::string version;
    WindowSettings window;
    std::string entry_path;    // path of the entry file on the internal origin
    EmbeddedFileSet page_files;  // served from the internal origin
    EmbeddedFileSet icon_files;  // "/icon.png": the window icon
    bool automation = false;   // let WebKit's WebDriver drive the window
};

// Answers one command call exactly once. Safe to use from any thread: the
// answer itself is always given on the window thread. Copies share one call;
// the first answer wins and later ones are dropped.
class Responder {
public:
    struct State;
    explicit Responder(std::shared_ptr<State> state);

    // `json_value` is the answer as JSON text (e.g. "null", "\"text\"").
    void resolve(std::string json_value) const;
    // The page's promise is rejected with exactly this text.
    void reject(std::string message) const;

private:
    std::shared_ptr<State> state_;
};

// Receives every command call of the page on the window thread. `args_json`
// is the argument object as the page wrote it.
using CommandHandler =
    std::function<void(const std::string& command, const std::string& args_json, Responder responder)>;

// Runs `task` on the window thread, after every task posted before it.
// Returns at once; callable from any thread.
void post_to_window_thread(std::function<void()> task);

class Shell {
public:
    Shell();
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Assembly, in the order given: the opener (opening web links with the
    // default handler; `intercept_links` adds the page's link interception),
    // the dialogs, then the program's command table.
    Shell& with_opener(bool intercept_links);
    Shell& with_dialogs();
    Shell& with_commands(CommandHandler handler);

    // Called on the window thread once the window has closed, before run()
    // returns.
    Shell& on_closed(std::function<void()> hook);

    // Opens the window and runs the event loop on the calling (main) thread
    // until the window is closed. Fails when no display or web view can be had.
    Status run(const ShellConfig& config);

    // Sends `payload_json` under `event` to every listener of the page, in the
    // order of the calls. Never waits for the page; callable from any thread.
    Status emit(std::string_view event, std::string payload_json);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelm::shell
