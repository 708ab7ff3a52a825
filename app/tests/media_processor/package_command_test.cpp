// kelm-cli package, run as a program.
#include <gtest/gtest.h>
#include <signal.h>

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

struct CliRun {
    int status = -1;
    std::vector<std::string> stdout_lines;
    std::string stderr_text;
};

CliRun run_cli(const TempFolder& work, std::vector<std::string> arguments, const std::string& folder = "") {
    arguments.insert(arguments.begin(), {KELM_CLI_PATH, "package"});
    CliRun run;
    run.status = test::run_program(arguments, work / "stdout.txt", work / "stderr.txt", folder);
    std::istringstream out(test::read_file(work.path() / "stdout.txt"));
    for (std::string line; std::getline(out, line);) run.stdout_lines.push_back(line);
    run.stderr_text = test::read_file(work.path() / "stderr.txt");
    return run;
}

TEST(PackageCommand, PackagesEveryInputWithThePagesControlJson) {
    TempFolder work;
    std::string first = test::tiny_video_named(work.path(), "one.mp4");
    std::string second = test::tiny_video_named(work.path(), "two.mp4");
    ::setenv("TZ", "Asia/Shanghai", 1);
    auto run = run_cli(work, {"-o", work / "out", "-s", "1", "-w", " a.com , ,b.com,", "--auth-start",
                              "2024-01-01T08:30", "--auth-end", "2024-01-02T08:30", "-j", "2", first, second});
    ::unsetenv("TZ");
    ASSERT_EQ(run.status, 0) << run.stderr_text;
    EXPECT_EQ(std::set<std::string>(run.stdout_lines.begin(), run.stdout_lines.end()),
              (std::set<std::string>{work / "out/one/one.m3u8", work / "out/two/two.m3u8"}));
    for (const auto& playlist : run.stdout_lines) {
        EXPECT_EQ(test::run_program({KELM_CLI_PATH, "verify", playlist}), 0) << playlist;
        auto opened = test::open_package(playlist);
        ASSERT_EQ(opened.error, "");
        EXPECT_EQ(opened.config["domain_whitelist"], nlohmann::json({"a.com", "b.com"}));
        EXPECT_EQ(opened.config["auth_time"],
                  nlohmann::json({{"start_time", "2024-01-01T00:30:00.000Z"}, {"end_time", "2024-01-02T00:30:00.000Z"}}));
        EXPECT_EQ(opened.config["other_info"]["segment_duration"], 1);
        std::string timestamp = opened.config["other_info"]["timestamp"];
        EXPECT_TRUE(std::regex_match(timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << timestamp;
    }
}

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
    auto run = run_cli(work, {"-o", work / "out", "-s", "1", work / "missing.mp4", good});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.stdout_lines, (std::vector<std::string>{work / "out/good/good.m3u8"}));
    EXPECT_NE(run.stderr_text.find("处理失败: " + (work / "missing.mp4") + ": 获取视频时长失败: 输入视频不存在: "),
              std::string::npos)
        << run.stderr_text;

    auto window = run_cli(work, {"-o", work / "out2", "--auth-start", "2024-01-02T08:30", "--auth-end",
                                 "2024-01-02T08:30", good});
    EXPECT_EQ(window.status, 1);
    EXPECT_NE(window.stderr_text.find("结束时间必须晚于起始时间"), std::string::npos) << window.stderr_text;
    EXPECT_FALSE(fs::exists(work.path() / "out2"));

    auto invalid = run_cli(work, {"-o", work / "out2", "--auth-start", "2024-02-30T08:30", "--auth-end",
                                  "2024-03-02T08:30", good});
    EXPECT_EQ(invalid.status, 1);
    EXPECT_FALSE(fs::exists(work.path() / "out2"));
}

TEST(PackageCommand, CtrlCInterruptsWithCleanUpAndStatus130) {
    TempFolder work;
    std::string input = test::tiny_video_named(work.path(), "clip.mp4");
    // An FFmpeg that takes its time slicing, found first in the current folder.
    fs::create_directories(work.path() / "bin");
    test::write_file(work.path() / "bin/ffmpeg",
                     "#!/bin/sh\ncase \"$*\" in *-hls_time*) sleep 1 ;; esac\nexec " + test::real_ffmpeg_dir() +
                         "/ffmpeg \"$@\"\n");
    fs::permissions(work.path() / "bin/ffmpeg", fs::perms::owner_all);
    pid_t pid = test::start_program({KELM_CLI_PATH, "package", "-o", work / "out", "-s", "1", input},
                                    work / "stdout.txt", work / "stderr.txt", work / "bin");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(pid, SIGINT);
    EXPECT_EQ(test::wait_program(pid), 130);
    std::string errors = test::read_file(work.path() / "stderr.txt");
    EXPECT_NE(errors.find("操作被用户中断"), std::string::npos) << errors;
    EXPECT_EQ(test::read_file(work.path() / "stdout.txt"), "");
    EXPECT_FALSE(fs::exists(work.path() / "out/clip"));
}

}  // namespace
}  // namespace kelm
