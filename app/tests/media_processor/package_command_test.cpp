// kelm-cli package, run as a program.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "test_media.h"

namespace kelm {
namespace {

using test::TempFolder;
namespace fs = std::filesystem;

// The status stays -1 until the program has run; each finished package prints its playlist path as
// one stdout line.
struct CliRun {
    int status = -1;
    std::vector<std::string> stdout_lines;
    std::string stderr_text;
};

// The program and its subcommand go in front of the caller's arguments; both output files in the
// work folder are overwritten on every call.
CliRun run_cli(const TempFolder& work, std::vector<std::string> arguments, const std::string& folder = "") {
    arguments.insert(arguments.begin(), {KELM_CLI_PATH, "package"});
    CliRun run;
    run.status = test::run_program(arguments, work / "stdout.txt", work / "stderr.txt", folder);
    std::istringstream out(test::read_file(work.path() / "stdout.txt"));
    // getline drops each newline, so a final newline adds no empty line.
    for (std::string line; std::getline(out, line);) run.stdout_lines.push_back(line);
    run.stderr_text = test::read_file(work.path() / "stderr.txt");
    return run;
}

// Whitelist entries are trimmed and empty ones dropped, so " a.com , ,b.com," gives
// ["a.com","b.com"]. Under UTC+8, 08:30 local becomes 00:30Z.
TEST(PackageCommand, PackagesEveryInputWithThePagesControlJson) {
    TempFolder work;
    std::string first = test::tiny_video_named(work.path(), "one.mp4");
    std::string second = test::tiny_video_named(work.path(), "two.mp4");
    ::setenv("TZ", "Asia/Shanghai", 1);
    auto run = run_cli(work, {"-o", work / "out", "-s", "1", "-w", " a.com , ,b.com,", "--auth-start",
                              "2024-01-01T08:30", "--auth-end", "2024-01-02T08:30", "-j", "2", first, second});
    ::unsetenv("TZ");
    // Two jobs run at once, so the playlist lines are compared as a set.
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    EXPECT_EQ(std::set<std::string>(run.stdout_lines.begin(), run.stdout_lines.end()),
              (std::set<std::string>{work / "out/one/one.m3u8", work / "out/two/two.m3u8"}));
    for (const auto& playlist : run.stdout_lines) {
        // The verify subcommand must accept each package.
        EXPECT_EQ(test::run_program({KELM_CLI_PATH, "verify", playlist}), 0) << playlist;
        auto opened = test::open_package(playlist);
        ASSERT_EQ(opened.error, "");
        EXPECT_EQ(opened.config["domain_whitelist"], nlohmann::json({"a.com", "b.com"}));
        EXPECT_EQ(opened.config["auth_time"],
                  nlohmann::json({{"start_time", "2024-01-01T00:30:00.000Z"}, {"end_time", "2024-01-02T00:30:00.000Z"}}));
        EXPECT_EQ(opened.config["other_info"]["segment_duration"], 1);
        std::string timestamp = opened.config["other_info"]["timestamp"];
        // The timestamp is made at run time, so only its shape is checked: UTC with millisecond
        // precision.
        EXPECT_TRUE(std::regex_match(timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << timestamp;
    }
}

// The given control JSON is used as written: other_info stays the number 7 although it is not an
// object.
TEST(PackageCommand, ControlJsonGivenAsItStands) {
    TempFolder work;
    std::string input = test::tiny_video_named(work.path(), "clip.mp4");
    auto run = run_cli(work, {"-o", work / "out", "--control-json", R"({"domain_whitelist":["x.org"],"other_info":7})",
                              input});
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    auto opened = test::open_package(work.path() / "out/clip/clip.m3u8");
    EXPECT_EQ(opened.config["domain_whitelist"], nlohmann::json({"x.org"}));
    EXPECT_EQ(opened.config["other_info"], 7);
}

TEST(PackageCommand, AnyFailedJobGivesStatusOne) {
    TempFolder work;
    std::string good = test::tiny_video_named(work.path(), "good.mp4");
    // The missing input comes first, and the good input must still be packaged after that failure.
    auto run = run_cli(work, {"-o", work / "out", "-s", "1", work / "missing.mp4", good});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.stdout_lines, (std::vector<std::string>{work / "out/good/good.m3u8"}));
    // Each failure is reported as the input path followed by the job's own error.
    EXPECT_NE(run.stderr_text.find("处理失败: " + (work / "missing.mp4") + ": 获取视频时长失败: 输入视频不存在: "),
              std::string::npos)
        << run.stderr_text;

    // Equal start and end times are refused before any output folder exists.
    auto window = run_cli(work, {"-o", work / "out2", "--auth-start", "2024-01-02T08:30", "--auth-end",
                                 "2024-01-02T08:30", good});
    EXPECT_EQ(window.status, 1);
    EXPECT_NE(window.stderr_text.find("结束时间必须晚于起始时间"), std::string::npos) << window.stderr_text;
    EXPECT_FALSE(fs::exists(work.path() / "out2"));

    // February 30 does not exist, so this window is refused as well.
    auto invalid = run_cli(work, {"-o", work / "out2", "--auth-start", "2024-02-30T08:30", "--auth-end",
                                  "2024-03-02T08:30", good});
    EXPECT_EQ(invalid.status, 1);
    EXPECT_FALSE(fs::exists(work.path() / "out2"));
}

// A run whose FFmpeg hangs in the middle of a segment, in folders of its own.
class HangingRun {
public:
    // Each run gets its own appdata, tmp and input under a fresh work folder.
    HangingRun() {
        fs::create_directories(work_.path() / "appdata/KELM");
        fs::create_directories(work_.path() / "tmp");
        fs::copy_file(KELM_TEST_SOURCE_DIR "/fake_ffmpeg/ffmpeg", work_.path() / "appdata/KELM/ffmpeg");
        input_ = test::tiny_video_named(work_.path(), "clip.mp4");
    }

    // Starts kelm-cli and waits until FFmpeg is writing the first segment.
    void start() {
        ::setenv("APPDATA", (work_.path() / "appdata").c_str(), 1);
        ::setenv("TMPDIR", (work_.path() / "tmp").c_str(), 1);
        ::setenv("KELM_FAKE_FFMPEG", "hangs_mid_segment", 1);
        ::setenv("KELM_FAKE_FFMPEG_PID_FILE", (work_.path() / "pid").c_str(), 1);
        // The variables are set only around the start so the child inherits them and later tests
        // in this process do not.
        pid_ = test::start_program({KELM_CLI_PATH, "package", "-o", work_ / "out", "-s", "1", input_},
                                   work_ / "stdout.txt", work_ / "stderr.txt");
        for (const char* name : {"APPDATA", "TMPDIR", "KELM_FAKE_FFMPEG", "KELM_FAKE_FFMPEG_PID_FILE"}) ::unsetenv(name);
        // The fake program has twenty seconds to write its pid.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(work_.path() / "pid") || fs::file_size(work_.path() / "pid") == 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The extra wait puts FFmpeg well into writing the segment before any signal.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ffmpeg_ = std::stoi(test::read_file(work_.path() / "pid"));
    }

    // Polls up to 200 times, 10 ms apart, or about two seconds; signal 0 only tests whether the
    // process still exists.
    bool ffmpeg_ended_soon() const {
        for (int i = 0; i < 200; ++i) {
            if (::kill(ffmpeg_, 0) != 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // No file anywhere under the run's folders holds the plain segment bytes.
    void expect_no_plaintext() const {
        for (const auto& entry : fs::recursive_directory_iterator(work_.path())) {
            // The copied fake program itself is left out of the search.
            if (!entry.is_regular_file() || entry.path().filename() == "ffmpeg") continue;
            // The marker stands for a plain segment's bytes, and no file may hold it.
            EXPECT_EQ(test::read_file(entry.path()).find("PLAINTEXT-SECRET"), std::string::npos) << entry.path();
        }
    }

    TempFolder work_;
    std::string input_;
    pid_t pid_ = -1;
    pid_t ffmpeg_ = -1;
};

// Every stop signal, SIGTERM and SIGHUP included, must end with status 130 and the cancellation
// message, with no stdout line, no output folder and an empty tmp.
TEST(PackageCommand, StopSignalsCancelCleanlyWithStatus130) {
    struct Case {
        const char* name;
        std::vector<int> signals;
    } cases[] = {{"Ctrl-C", {SIGINT}}, {"Ctrl-C twice", {SIGINT, SIGINT}}, {"SIGTERM", {SIGTERM}},
                 {"SIGHUP", {SIGHUP}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HangingRun run;
        run.start();
        for (int signal_number : c.signals) {
            ::kill(run.pid_, signal_number);
            // The short gap lets a second Ctrl-C arrive while the first is being handled.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(test::wait_program(run.pid_), 130);
        std::string errors = test::read_file(run.work_.path() / "stderr.txt");
        EXPECT_NE(errors.find("操作被用户中断"), std::string::npos) << errors;
        // The cancellation is reported in the program's own words; stderr never mentions a signal.
        EXPECT_EQ(errors.find("signal"), std::string::npos) << errors;
        EXPECT_EQ(test::read_file(run.work_.path() / "stdout.txt"), "");
        EXPECT_TRUE(run.ffmpeg_ended_soon());
        EXPECT_FALSE(fs::exists(run.work_.path() / "out"));
        EXPECT_TRUE(fs::is_empty(run.work_.path() / "tmp"));
        run.expect_no_plaintext();
    }
}

// Killed outright: FFmpeg dies with it, no plain segment is on disk, and the
// next run removes what the killed one left.
TEST(PackageCommand, KilledRunLeavesNoPlaintextAndTheNextRunTidiesUp) {
    HangingRun run;
    run.start();
    ::kill(run.pid_, SIGKILL);
    // SIGKILL cannot be caught; wait_program reports a signal death as 128 plus the signal number.
    EXPECT_EQ(test::wait_program(run.pid_), 128 + SIGKILL);
    EXPECT_TRUE(run.ffmpeg_ended_soon());
    run.expect_no_plaintext();
    // The killed run had no chance to tidy up, so its leftovers are still in tmp.
    EXPECT_FALSE(fs::is_empty(run.work_.path() / "tmp"));

    ::setenv("TMPDIR", (run.work_.path() / "tmp").c_str(), 1);
    // The next run uses the same TMPDIR and must leave it empty.
    auto next = run_cli(run.work_, {"-o", run.work_ / "out", "-s", "1", run.input_});
    ::unsetenv("TMPDIR");
    ASSERT_EQ(next.status, 0) << next.stderr_text;
    EXPECT_TRUE(fs::is_empty(run.work_.path() / "tmp"));
    // Segment names carry an eight-digit index starting at zero.
    EXPECT_EQ(test::folder_names(run.work_.path() / "out/clip"),
              (std::vector<std::string>{"clip.m3u8", "clip_00000000.ts", "clip_00000001.ts", "clip_00000002.ts"}));
}

// `kelm-cli package ... | head -1`: once nobody reads standard output, the
// remaining jobs are cancelled and cleaned up, and the run fails.
TEST(PackageCommand, ClosedStandardOutputFailsTheRunWithoutLeftovers) {
    TempFolder work;
    fs::create_directories(work.path() / "tmp");
    std::string first = test::tiny_video_named(work.path(), "one.mp4");
    std::string second = test::tiny_video_named(work.path(), "two.mp4");
    // The read end is closed at once, so every write to stdout fails; status 1 rather than a
    // signal status shows the program treats the failure as an error.
    int out_pipe[2];
    ASSERT_EQ(::pipe(out_pipe), 0);
    ::close(out_pipe[0]);  // nobody reads
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, (work / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // One job at a time means the first package is finished before the second starts.
    std::vector<std::string> arguments{KELM_CLI_PATH, "package", "-o", work / "out", "-s", "1", "-j", "1", first,
                                       second};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::setenv("TMPDIR", (work.path() / "tmp").c_str(), 1);
    pid_t pid = -1;
    // The child gets environ, so the TMPDIR set just before reaches it.
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    ::unsetenv("TMPDIR");
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    // The parent's copy of the write end is already closed, so the pipe has no reader left.
    EXPECT_EQ(test::wait_program(pid), 1);
    std::string errors = test::read_file(work.path() / "stderr.txt");
    EXPECT_NE(errors.find("写入标准输出失败"), std::string::npos) << errors;
    EXPECT_TRUE(fs::is_empty(work.path() / "tmp"));
    // The first package was complete before its line could not be written.
    EXPECT_EQ(test::run_program({KELM_CLI_PATH, "verify", work / "out/one/one.m3u8"}), 0);
    // The second job, cancelled once output failed, leaves no package folder.
    EXPECT_FALSE(fs::exists(work.path() / "out/two"));
}

}  // namespace
}  // namespace kelm
