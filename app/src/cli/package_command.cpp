// `kelm-cli package`: runs one job per input through the same job code as the window.
#include <CLI/CLI.hpp>

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "media_processor.h"

namespace kelm::cli {
namespace {

// Runs one process_mp4 job per input on a few threads. Each worker claims the next input through a
// shared atomic counter and writes progress and the result into that input's JobSlot. Only the
// main thread reads those slots: through ProgressView it draws live bars or prints log lines, and
// it prints each finished playlist to standard output. Signal handlers only raise an atomic
// counter. The main loop turns that count into interrupt_operation calls, and from the second
// signal on it also calls abandon_running_jobs. The exit status is 130 after any signal, 1 after
// any failed job or failed output write, and 0 otherwise.
constexpr int exit_interrupted = 130;
constexpr auto redraw_interval = std::chrono::milliseconds(100);
// The loop checks jobs and signals every 20 ms but redraws at most every 100 ms, so the screen
// changes at most ten times a second while the end of a run is still noticed quickly.
constexpr auto poll_interval = std::chrono::milliseconds(20);

// Set by SIGINT/SIGTERM/SIGHUP; read by the main thread, which does the
// interrupting (a signal handler may not take the registry's lock).
std::atomic<int> interrupt_requests{0};
// Only a lock-free atomic may be touched from a signal handler; the handler touches nothing else.
static_assert(std::atomic<int>::is_always_lock_free);

// The handler counts instead of setting a flag, so the main loop can tell a first request from a
// repeated one.
extern "C" void on_interrupt_signal(int) { interrupt_requests.fetch_add(1); }

// Set by the main thread when no further job may start (standard output is gone).
std::atomic<bool> stop_workers{false};

// The same handler serves all three signals. SA_RESTART makes system calls that these signals
// interrupt resume instead of failing with EINTR.
void install_interrupt_handlers() {
    struct sigaction action {};
    action.sa_handler = on_interrupt_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A closed terminal ends the run like a stop request: jobs still clean up.
    sigaction(SIGHUP, &action, nullptr);
    // A closed standard output shows as a failed write (handled), not as death.
    signal(SIGPIPE, SIG_IGN);
}

// CLI11 fills these fields while parsing; the defaults of 10 seconds and 2 jobs appear in --help
// through capture_default_str.
struct PackageOptions {
    std::vector<std::string> inputs;
    std::string output_dir;
    std::uint32_t segment_duration = 10;
    // The raw comma-separated text; split_whitelist turns it into the domain list.
    std::string whitelist;
    std::string auth_start;
    std::string auth_end;
    // Used as the control JSON exactly as given, but only when the option was present; an
    // explicitly empty value still counts as present.
    std::string control_json;
    // Limited to 1..64 by the option's check, and further reduced to the number of inputs.
    unsigned jobs = 2;
};

// ---- control JSON, in the page's exact form ----

// Unicode white space as a browser's String.prototype.trim removes it.
std::size_t white_space_length(std::string_view text, std::size_t at) {
    // Returns the byte length of the white-space character starting at `at`, or 0 if there is
    // none. `at` must be below text.size(), because text[at] is read without a check. ASCII white
    // space is one byte; every other space is matched as a whole UTF-8 sequence from this table.
    static constexpr std::string_view wide_spaces[] = {
        "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
        "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
        "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80", "\xEF\xBB\xBF"};
    char c = text[at];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return 1;
    for (std::string_view space : wide_spaces) {
        if (text.substr(at).starts_with(space)) return space.size();
    }
    return 0;
}

// Leading space is dropped one character at a time until the first non-space character.
std::string_view trim_unicode_space(std::string_view text) {
    while (!text.empty()) {
        std::size_t length = white_space_length(text, 0);
        if (length == 0) break;
        text.remove_prefix(length);
    }
    // Trailing: find the last position from which the rest is all white space.
    std::size_t end = text.size();
    // Scanning forward matches multi-byte spaces only where a character starts. For example, "ab
    // " sets end to 1 after 'a' and to 2 after 'b', so "ab" is returned.
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t length = white_space_length(text, at);
        if (length == 0) {
            ++at;
            while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
            end = at;
        } else {
            at += length;
        }
    }
    return text.substr(0, end);
}

// Splits at every comma, trims each piece and drops empty pieces. " a.com, ,b.com," gives [a.com,
// b.com], and an empty field gives an empty list.
std::vector<std::string> split_whitelist(std::string_view field) {
    std::vector<std::string> domains;
    while (true) {
        std::size_t comma = field.find(',');
        std::string_view piece = trim_unicode_space(field.substr(0, comma));
        if (!piece.empty()) domains.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        field.remove_prefix(comma + 1);
    }
    return domains;
}

// Writes the time in UTC with a three-digit millisecond field and a trailing Z; the caller
// supplies the milliseconds.
std::string iso_utc_text(std::time_t seconds, int milliseconds) {
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, milliseconds);
    return text;
}

// "YYYY-MM-DDTHH:MM" read as local time.
std::optional<std::time_t> parse_local_minute(const std::string& text) {
    // The input must be exactly 16 characters and %n must report all 16 consumed, so extra
    // trailing text is refused.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, consumed = 0;
    if (text.size() != 16 ||
        std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d%n", &year, &month, &day, &hour, &minute,
                    &consumed) != 5 ||
        consumed != 16) {
        return std::nullopt;
    }
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    // -1 lets mktime decide whether daylight saving applies at that local time.
    local.tm_isdst = -1;
    std::tm wanted = local;
    std::time_t seconds = std::mktime(&local);
    // mktime normalises (Feb 30 becomes Mar 2); a changed field means no such date.
    if (seconds == static_cast<std::time_t>(-1) || local.tm_year != wanted.tm_year ||
        local.tm_mon != wanted.tm_mon || local.tm_mday != wanted.tm_mday ||
        local.tm_hour != wanted.tm_hour || local.tm_min != wanted.tm_min) {
        return std::nullopt;
    }
    return seconds;
}

struct AuthWindow {
    std::string start_time;
    std::string end_time;
};

// When both texts are empty there is no window, and auth_time becomes null in the control JSON. An
// empty text on only one side fails to parse like any other malformed time. The start must be
// strictly earlier than the end. Both ends become UTC text with zero milliseconds.
Result<std::optional<AuthWindow>> read_auth_window(const PackageOptions& options) {
    if (options.auth_start.empty() && options.auth_end.empty()) return std::optional<AuthWindow>{};
    auto start = parse_local_minute(options.auth_start);
    if (!start) return fail("无效的时间: " + options.auth_start + " (格式 YYYY-MM-DDTHH:MM)");
    auto end = parse_local_minute(options.auth_end);
    if (!end) return fail("无效的时间: " + options.auth_end + " (格式 YYYY-MM-DDTHH:MM)");
    if (*start >= *end) return fail("结束时间必须晚于起始时间");
    return std::optional<AuthWindow>{AuthWindow{iso_utc_text(*start, 0), iso_utc_text(*end, 0)}};
}

std::string now_iso_text() {
    auto now = std::chrono::system_clock::now();
    auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    auto seconds = static_cast<std::time_t>(milliseconds / 1000);
    int rest = static_cast<int>(milliseconds % 1000);
    // Handles a clock set before the epoch, where / and % truncate toward zero. -1500 ms gives
    // seconds -1 and rest -500, which is corrected to seconds -2 and rest 500.
    if (rest < 0) {
        rest += 1000;
        --seconds;
    }
    return iso_utc_text(seconds, rest);
}

// ordered_json keeps the keys in insertion order: domain_whitelist, auth_time, other_info. The
// text is dumped on one line, and invalid UTF-8 is replaced instead of throwing. The timestamp is
// taken at each call, so each job that builds its own JSON gets its own time.
std::string build_control_json(const std::vector<std::string>& whitelist,
                               const std::optional<AuthWindow>& auth, std::uint32_t segment_duration) {
    nlohmann::ordered_json control;
    control["domain_whitelist"] = whitelist;
    if (auth) {
        control["auth_time"] = {{"start_time", auth->start_time}, {"end_time", auth->end_time}};
    } else {
        control["auth_time"] = nullptr;
    }
    control["other_info"] = {{"timestamp", now_iso_text()}, {"segment_duration", segment_duration}};
    return control.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- jobs and their progress ----

// What the workers share with the main thread: atomics only.
struct JobSlot {
    std::string input;
    std::atomic<int> state{0};  // 0 waiting, 1 running, 2 finished
    // Percentages exactly as the job reports them; both stay 0 until the first report.
    std::atomic<double> slicing{0.0};
    std::atomic<double> encryption{0.0};
    // Rises with every report, so the log view skips slots with nothing new without comparing
    // floating-point values.
    std::atomic<unsigned> updates{0};
    // Written by the worker before `state` becomes 2, read by the main thread after.
    std::optional<Result<std::string>> result;
    // Read and written by the main thread only; it marks a finished job whose outcome has already
    // been printed.
    bool announced = false;
};

enum : int { job_waiting = 0, job_running = 1, job_finished = 2 };

// Progress of one job goes into its slot; the main thread draws it.
class SlotSink final : public ProgressSink {
public:
    explicit SlotSink(JobSlot& slot) : slot_(slot) {}
    // Any stage other than Slicing counts as encryption. The task id is ignored because the slot
    // already identifies the job. The call always reports success.
    Status send_progress(const std::string&, ProgressStage stage, double progress) override {
        (stage == ProgressStage::Slicing ? slot_.slicing : slot_.encryption).store(progress);
        slot_.updates.fetch_add(1);
        return {};
    }

private:
    JobSlot& slot_;
};

// Numbering starts at 1: index 0 gives "cli-1".
std::string task_id_for(std::size_t index) { return "cli-" + std::to_string(index + 1); }

// fetch_add hands each index to exactly one worker. A worker stops when the indexes run out, or
// before it claims another input once an interrupt or a stop has been requested. A job that was
// already claimed runs until process_mp4 returns; cancelling it is left to interrupt_operation.
void run_worker(std::vector<std::unique_ptr<JobSlot>>& slots, std::atomic<std::size_t>& next,
                const PackageOptions& options, const std::optional<std::string>& fixed_control,
                const std::vector<std::string>& whitelist, const std::optional<AuthWindow>& auth) {
    for (;;) {
        if (interrupt_requests.load() > 0 || stop_workers.load()) return;
        std::size_t index = next.fetch_add(1);
        if (index >= slots.size()) return;
        JobSlot& slot = *slots[index];
        // The slot is marked running before the job starts, so the main loop no longer counts it
        // as a waiting job it may skip while stopping.
        slot.state.store(job_running);
        JobRequest request;
        request.mp4_file = slot.input;
        request.output_dir = options.output_dir;
        request.segment_duration = options.segment_duration;
        request.control_json = fixed_control ? *fixed_control
                                             : build_control_json(whitelist, auth,
                                                                  options.segment_duration);
        request.task_id = task_id_for(index);
        // The slots vector outlives this sink's use, because run_package joins every worker before
        // the vector goes away.
        slot.result = process_mp4(request, std::make_shared<SlotSink>(slot));
        slot.state.store(job_finished);
    }
}

// Display width: CJK and other wide characters take two columns.
std::string fit_to_columns(const std::string& text, std::size_t columns) {
    // Copies whole characters while they fit, counting every lead byte of 0xE2 or above as two
    // columns and everything else as one, then pads with spaces to exactly `columns`. For example,
    // columns 5 with "ab" and one such wide character gives 4 used columns plus one space.
    std::string fitted;
    std::size_t used = 0;
    for (std::size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        std::size_t width = lead >= 0xE2 ? 2 : 1;
        if (used + width > columns) break;
        fitted.append(text, i, length);
        used += width;
        i += length;
    }
    fitted.append(columns - used, ' ');
    return fitted;
}

std::string bar(double percentage, int width) {
    // NaN counts as 0, and the value is clamped to 0..100, so filled stays within 0..width.
    // Rounding is to the nearest: 50% of width 5 gives 2.5 + 0.5, which is 3 '#' and 2 '.'.
    double clamped = std::clamp(std::isnan(percentage) ? 0.0 : percentage, 0.0, 100.0);
    int filled = static_cast<int>(clamped / 100.0 * width + 0.5);
    return "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(width - filled), '.') + "]";
}

// Measures standard error, where the bars are drawn. The result is 80 when standard error is not a
// terminal or reports zero columns.
int terminal_columns() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// Only '/' separates folders; a path without one is returned whole.
std::string file_name_of(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Draws and announces from the main thread only, so nothing interleaves.
class ProgressView {
public:
    // seen_updates_ starts at ~0u and printed_ at (-1, -1), so the first check of each started job
    // prints a line. `live` chooses redrawn bars over plain log lines.
    ProgressView(std::vector<std::unique_ptr<JobSlot>>& slots, bool live)
        : slots_(slots), live_(live), seen_updates_(slots.size(), ~0u),
          printed_(slots.size(), {-1, -1}) {}

    // The bars are erased first, so result lines and log lines appear above a freshly drawn set of
    // bars instead of mixing with them.
    void refresh() {
        erase_bars();
        // A job's last progress comes before its result line.
        if (!live_) print_progress_lines();
        announce_finished();
        if (live_) draw_bars();
        std::fflush(stderr);
    }

    // Called after every worker has joined, so every finished job is announced. No bars are left
    // behind.
    void finish() {
        erase_bars();
        if (!live_) print_progress_lines();
        announce_finished();
        std::fflush(stderr);
    }

    bool any_failed() const { return failed_ || output_failed_; }
    // Standard output is gone (a closed pipe): the remaining jobs are cancelled.
    bool output_failed() const { return output_failed_; }

private:
    void erase_bars() {
        // Moves the cursor up over the lines drawn last time and clears to the end of the screen.
        // This assumes each bar took exactly one line.
        if (bars_drawn_ > 0) std::fprintf(stderr, "\x1b[%dA\x1b[J", bars_drawn_);
        bars_drawn_ = 0;
    }

    // Each finished slot is announced once, in slot order within each scan. The result is read
    // only after state shows finished, because the worker wrote it before that store.
    void announce_finished() {
        for (auto& slot : slots_) {
            if (slot->announced || slot->state.load() != job_finished) continue;
            slot->announced = true;
            const auto& result = *slot->result;
            if (result.ok()) {
                // A successful job prints its playlist text to standard output, one line per job,
                // in the order the jobs are seen finishing.
                if (std::fprintf(stdout, "%s\n", result.value().c_str()) < 0 ||
                    std::fflush(stdout) != 0) {
                    // Only the first failed write is reported. output_failed_ makes the main loop
                    // stop new jobs and interrupt the running ones.
                    if (!output_failed_) {
                        std::fprintf(stderr, "错误: 写入标准输出失败: %s\n",
                                     std::strerror(errno));
                    }
                    output_failed_ = true;
                }
            } else {
                failed_ = true;
                std::fprintf(stderr, "处理失败: %s: %s\n", slot->input.c_str(),
                             result.error().c_str());
            }
        }
    }

    void draw_bars() {
        int columns = terminal_columns();
        // "name  切片 [bar] 100.0%  加密 [bar] 100.0%": 2 bars + fixed parts.
        int bar_width = std::clamp((columns - 40) / 2, 5, 30);
        std::size_t name_columns =
            static_cast<std::size_t>(std::max(8, columns - 2 * (bar_width + 2) - 30));
        for (auto& slot : slots_) {
            if (slot->state.load() != job_running) continue;
            double slicing = slot->slicing.load();
            double encryption = slot->encryption.load();
            std::fprintf(stderr, "%s  切片 %s %5.1f%%  加密 %s %5.1f%%\n",
                         fit_to_columns(file_name_of(slot->input), name_columns).c_str(),
                         bar(slicing, bar_width).c_str(), slicing,
                         bar(encryption, bar_width).c_str(), encryption);
            ++bars_drawn_;
        }
    }

    // Waiting jobs print nothing, and jobs with no new report are skipped before their percentages
    // are read.
    void print_progress_lines() {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            JobSlot& slot = *slots_[i];
            if (slot.state.load() == job_waiting) continue;
            unsigned updates = slot.updates.load();
            if (updates == seen_updates_[i]) continue;
            seen_updates_[i] = updates;
            // One line per whole percent, so a log stays short.
            int slicing = static_cast<int>(std::floor(slot.slicing.load()));
            int encryption = static_cast<int>(std::floor(slot.encryption.load()));
            // A value going from 12.3 to 12.9 keeps the same whole percent and prints nothing;
            // 13.0 prints a line.
            if (slicing == printed_[i].first && encryption == printed_[i].second) continue;
            printed_[i] = {slicing, encryption};
            std::fprintf(stderr, "%s: 切片 %.1f%% 加密 %.1f%%\n", slot.input.c_str(),
                         slot.slicing.load(), slot.encryption.load());
        }
    }

    std::vector<std::unique_ptr<JobSlot>>& slots_;
    bool live_;
    int bars_drawn_ = 0;
    bool failed_ = false;
    bool output_failed_ = false;
    std::vector<unsigned> seen_updates_;
    std::vector<std::pair<int, int>> printed_;
};

// Bad time options are reported before any thread starts and give status 1. Without
// --control-json, each job builds its own control JSON from the whitelist and window read here.
int run_package(const PackageOptions& options, bool control_json_given) {
    std::optional<std::string> fixed_control;
    std::vector<std::string> whitelist;
    std::optional<AuthWindow> auth;
    if (control_json_given) {
        fixed_control = options.control_json;
    } else {
        whitelist = split_whitelist(options.whitelist);
        auto window = read_auth_window(options);
        if (!window.ok()) {
            std::fprintf(stderr, "错误: %s\n", window.error().c_str());
            return 1;
        }
        auth = window.value();
    }

    std::vector<std::unique_ptr<JobSlot>> slots;
    for (const auto& input : options.inputs) {
        auto slot = std::make_unique<JobSlot>();
        slot->input = input;
        slots.push_back(std::move(slot));
    }

    install_interrupt_handlers();
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    // There are never more workers than inputs.
    unsigned worker_count = std::min<unsigned>(options.jobs, static_cast<unsigned>(slots.size()));
    for (unsigned i = 0; i < worker_count; ++i) {
        workers.emplace_back(run_worker, std::ref(slots), std::ref(next), std::cref(options),
                             std::cref(fixed_control), std::cref(whitelist), std::cref(auth));
    }

    // Bars are drawn live only when standard error is a terminal; otherwise log lines are printed.
    ProgressView view(slots, isatty(STDERR_FILENO) == 1);
    int interrupts_seen = 0;
    // Backdated so the first pass of the loop refreshes at once.
    auto last_refresh = std::chrono::steady_clock::now() - redraw_interval;
    for (;;) {
        int requests = interrupt_requests.load();
        if (requests > interrupts_seen) {
            // First Ctrl-C: stop every job at its next segment. Again: end FFmpeg too.
            if (interrupts_seen == 0) std::fprintf(stderr, "正在取消操作...\n");
            if (requests > 1) abandon_running_jobs();
            interrupts_seen = requests;
        }
        // Repeated, so that a job accepted after the request is cancelled too.
        const bool stopping = interrupts_seen > 0 || view.output_failed();
        if (stopping) interrupt_operation();
        // While stopping, a waiting slot counts as done, because no worker will claim it. Running
        // jobs still have to return.
        bool all_done = std::all_of(slots.begin(), slots.end(), [&](const auto& slot) {
            int state = slot->state.load();
            return state == job_finished || (state == job_waiting && stopping);
        });
        auto now = std::chrono::steady_clock::now();
        // The loop breaks before any refresh; finish() prints whatever remains after the workers
        // join.
        if (all_done) break;
        if (now - last_refresh >= redraw_interval) {
            view.refresh();
            if (view.output_failed()) stop_workers.store(true);
            last_refresh = now;
        }
        std::this_thread::sleep_for(poll_interval);
    }
    // Joining before finish() makes sure every result has been written before the last
    // announcement.
    for (auto& worker : workers) worker.join();
    view.finish();

    // Any signal gives 130, even if every job had already finished.
    if (interrupt_requests.load() > 0) return exit_interrupted;
    return view.any_failed() ? 1 : 0;
}

}  // namespace

std::function<int()> add_package_command(CLI::App& app) {
    // The options live in a shared_ptr, so both the references CLI11 binds and the returned action
    // stay valid after this function returns.
    auto options = std::make_shared<PackageOptions>();
    auto* sub = app.add_subcommand("package", "Turn MP4 files into protected HLS packages");
    sub->add_option("INPUT", options->inputs, "MP4 files, one job each")->required();
    sub->add_option("-o,--output", options->output_dir,
                    "Folder under which each video's package folder is made")
        ->required();
    sub->add_option("-s,--segment-duration", options->segment_duration,
                    "Segment length in seconds")
        ->capture_default_str();
    auto* whitelist = sub->add_option("-w,--whitelist", options->whitelist,
                                      "Domains allowed to play the video, comma separated");
    auto* auth_start = sub->add_option("--auth-start", options->auth_start,
                                       "Start of the playback window, local time YYYY-MM-DDTHH:MM");
    auto* auth_end = sub->add_option("--auth-end", options->auth_end,
                                     "End of the playback window, local time YYYY-MM-DDTHH:MM");
    // Each time option needs the other, so a window is given whole or not at all.
    auth_start->needs(auth_end);
    auth_end->needs(auth_start);
    auto* control_json = sub->add_option("--control-json", options->control_json,
                    "Use this control JSON as it stands instead of building one");
    // A given control JSON is used as it is, so the options that would build one are refused next
    // to it.
    control_json->excludes(whitelist)
        ->excludes(auth_start)
        ->excludes(auth_end);
    sub->add_option("-j,--jobs", options->jobs, "Jobs run at once")
        ->capture_default_str()
        ->check(CLI::Range(1u, 64u));
    // count() tells a given --control-json, even an empty one, apart from an absent one.
    return [sub, options, control_json]() -> int {
        if (!sub->parsed()) return -1;
        return run_package(*options, control_json->count() > 0);
    };
}

}  // namespace kelm::cli
