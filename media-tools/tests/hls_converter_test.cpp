/*
 * Tests the slicer: the parsers for FFmpeg's time and duration text and for file stems, real
 * slicing with its progress reports, and error messages from runs that fail before or during
 * FFmpeg. A fixture drives a scripted fake FFmpeg through KELM_FAKE_FFMPEG to produce chosen
 * status lines and exit states, and its TearDown clears the variable after each test. Reports
 * records each progress value with the thread it arrived on.
 */
#include "hls_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "test_media.h"

namespace kelm {
namespace {

using test::TempFolder;
namespace fs = std::filesystem;

// Folder holding the fake FFmpeg; its scenario is chosen through KELM_FAKE_FFMPEG.
const std::string fake_ffmpeg_dir = KELM_TEST_SOURCE_DIR "/fake_ffmpeg";

// Exactly three colon-separated fields are read as hours, minutes and seconds, for example
// 00:01:23.45 gives 60 plus 23.45, that is 83.45; seconds may carry an exponent, but spaces, empty
// fields, inf and hex are refused.
TEST(ParseTimeToSeconds, Table) {
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"00:01:23.45", 83.45},
        {"-00:00:00.05", 0.05},
        {"01:00:00", 3600.0},
        {"+00:00:01.5e1", 15.0},
        {"00:00:.5", 0.5},
        {"00:00:5.", 5.0},
        {"-00:00:01.00", 1.0},  // the sign belongs to the hours alone
        {"00:00:-01.00", -1.0},
        {"N/A", std::nullopt},
        {"00:00", std::nullopt},
        {"00:00:00:00", std::nullopt},
        {"00: 00:01", std::nullopt},
        {"00:00:01 ", std::nullopt},
        {"00::01", std::nullopt},
        {"00:00:1e", std::nullopt},
        {"00:00:inf", std::nullopt},
        {"00:00:0x10", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        auto seconds = parse_time_to_seconds(text);
        // ASSERT stops the case before an empty optional could be dereferenced.
        ASSERT_EQ(seconds.has_value(), expected.has_value()) << text;
        if (expected) {
            EXPECT_DOUBLE_EQ(*seconds, *expected) << text;
        }
    }
}

TEST(ParseFfmpegDuration, TakesTwelveBytesAfterTheMarker) {
    EXPECT_DOUBLE_EQ(*parse_ffmpeg_duration("  Duration: 00:01:23.45, start: 0.000000"), 83.45);
    EXPECT_DOUBLE_EQ(*parse_ffmpeg_duration("Duration: 00:00:03.02"), 3.02);  // exactly 12 bytes left
    EXPECT_FALSE(parse_ffmpeg_duration("  Duration: N/A, start: 0.000000, bitrate: N/A"));
    EXPECT_FALSE(parse_ffmpeg_duration("  Duration: 00:00:03.0"));  // 11 bytes left
    // The twelfth byte is the first of a three-byte character.
    EXPECT_FALSE(parse_ffmpeg_duration("Duration: 00:00:01.0\xE4\xB8\xAD"));
    // Without the marker there is no duration at all.
    EXPECT_FALSE(parse_ffmpeg_duration("no duration here"));
}

// Only the last extension is stripped; a name that is only an extension keeps it, and a path with
// no file name, or ending in .., has no stem.
TEST(FileStem, Table) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/in/clip.mp4", "clip"},       {"/in/clip.part1.mp4", "clip.part1"},
        {"/in/.mp4", ".mp4"},           {"clip", "clip"},
        {"/in/50%off.mp4", "50%off"},   {"/in/", std::nullopt},
        {"/in/..", std::nullopt},       {"", std::nullopt},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(file_stem(path), expected) << path;
}

// Records each report together with the thread it arrived on.
struct Reports {
    std::vector<std::pair<ProgressStage, double>> values;
    std::vector<std::thread::id> threads;
    ProgressCallback callback() {
        return make_progress_callback([this](ProgressStage stage, double value) {
            values.emplace_back(stage, value);
            threads.push_back(std::this_thread::get_id());
        });
    }
};

// The output folder is created with its missing parents, the stem keeps its inner dot, and all
// reports are slicing ones, non-decreasing, arriving on the caller's thread and ending near 100.
TEST(ConvertMp4ToHls, SlicesRealVideoAndReportsInOrderOnTheCallingThread) {
    TempFolder out;
    std::string input = test::tiny_video_named(out.path(), "clip.part1.mp4");
    Reports reports;
    auto playlist = convert_mp4_to_hls(test::real_ffmpeg_dir(), input, out / "new/sub", 1, nullptr,
                                       reports.callback());
    ASSERT_TRUE(playlist.ok()) << playlist.error();
    EXPECT_EQ(playlist.value(), out / "new/sub/clip.part1.m3u8");
    std::string text = test::read_file(playlist.value());
    EXPECT_NE(text.find("\nclip.part1_00000000.ts\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nclip.part1_00000002.ts\n"), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(out.path() / "new/sub/clip.part1_00000002.ts"));

    ASSERT_FALSE(reports.values.empty());
    for (std::size_t i = 0; i < reports.values.size(); ++i) {
        EXPECT_EQ(reports.values[i].first, ProgressStage::Slicing);
        EXPECT_EQ(reports.threads[i], std::this_thread::get_id());
        if (i > 0) {
            EXPECT_GE(reports.values[i].second, reports.values[i - 1].second);
        }
    }
    EXPECT_NEAR(reports.values.back().second, 100.0, 1.0);
}

// Stems holding printf-like sequences such as %d or %05d must appear literally in file names and
// playlist entries, not expanded.
TEST(ConvertMp4ToHls, StemWithPercentSignKeepsItsNameInFilesAndPlaylist) {
    for (std::string stem : {"50%off", "x%d", "y%05d", "100%", "a%%b"}) {
        TempFolder out;
        std::string input = test::tiny_video_named(out.path(), stem + ".mp4");
        auto playlist = convert_mp4_to_hls(test::real_ffmpeg_dir(), input, out / "work", 1, nullptr,
                                           make_progress_callback([](ProgressStage, double) {}));
        ASSERT_TRUE(playlist.ok()) << stem << ": " << playlist.error();
        EXPECT_EQ(playlist.value(), out / ("work/" + stem + ".m3u8"));
        auto entries = read_segment_entries(test::read_file(playlist.value()));
        ASSERT_TRUE(entries.ok());
        ASSERT_EQ(entries.value().size(), 3u) << stem;
        std::vector<std::string> expected_files{stem + ".m3u8"};
        for (int k = 0; k < 3; ++k) {
            char name[32];
            // Builds the expected suffix; for k equal to 2 this gives _00000002.ts.
            std::snprintf(name, sizeof name, "_%08d.ts", k);
            EXPECT_EQ(entries.value()[k], stem + name);
            expected_files.push_back(stem + name);
        }
        std::sort(expected_files.begin(), expected_files.end());
        EXPECT_EQ(test::folder_names(out.path() / "work"), expected_files) << stem;
    }
}

TEST(GetVideoDuration, ReadsTheRealDuration) {
    auto duration = get_video_duration(test::real_ffmpeg_dir(), test::tiny_video());
    ASSERT_TRUE(duration.ok()) << duration.error();
    // The test clip lasts about 3 seconds.
    EXPECT_NEAR(duration.value(), 3.0, 0.1);
}

// Each of these fails before FFmpeg produces any output, and the message names the cause and the
// path.
TEST(Slicer, MessagesBeforeFfmpegRuns) {
    TempFolder folder;
    std::string missing_ffmpeg = folder / "nothing";
    EXPECT_EQ(get_video_duration(missing_ffmpeg, test::tiny_video()).error(),
              "FFmpeg不存在: " + missing_ffmpeg + "/ffmpeg");
    EXPECT_EQ(get_video_duration(test::real_ffmpeg_dir(), folder / "none.mp4").error(),
              "输入视频不存在: " + (folder / "none.mp4"));
    EXPECT_EQ(convert_mp4_to_hls(test::real_ffmpeg_dir(), folder / "none.mp4", folder / "o", 1, nullptr, nullptr)
                  .error(),
              "输入视频不存在: " + (folder / "none.mp4"));

    // A file that exists but cannot run.
    fs::create_directories(folder.path() / "broken");
    test::write_file(folder.path() / "broken/ffmpeg", "not a program");
    auto started = get_video_duration(folder / "broken", test::tiny_video());
    EXPECT_EQ(started.error(), "启动FFmpeg失败: Permission denied (os error 13)");

    // The output folder cannot be made under a file.
    test::write_file(folder.path() / "file", "x");
    auto made = convert_mp4_to_hls(test::real_ffmpeg_dir(), test::tiny_video(), folder / "file/out", 1, nullptr,
                                   nullptr);
    EXPECT_EQ(made.error(), "创建输出目录失败: Not a directory (os error 20)");

    // The byte 0xFF cannot begin a UTF-8 sequence, so the name gives no usable stem.
    auto invalid_name = convert_mp4_to_hls(test::real_ffmpeg_dir(), test::tiny_video_named(folder.path(), "\xff.mp4"),
                                           folder / "o", 1, nullptr, nullptr);
    EXPECT_EQ(invalid_name.error(), "无法获取视频文件名");
}

// With the flag set before the call, FFmpeg is stopped at its first line: no progress is reported,
// and the message is the slicer's own cancellation text, not the one build_protected_package
// returns.
TEST(Slicer, SetFlagKillsFfmpegAtItsFirstLine) {
    TempFolder out;
    auto flag = std::make_shared<std::atomic<bool>>(true);
    Reports reports;
    auto result = convert_mp4_to_hls(test::real_ffmpeg_dir(), test::tiny_video(), out / "work", 1, flag,
                                     reports.callback());
    EXPECT_EQ(result.error(), "操作已被用户中断");
    EXPECT_TRUE(reports.values.empty());
}

// use sets the scenario for the next run; TearDown clears it even when an assertion ended the test
// early.
class FakeFfmpeg : public ::testing::Test {
protected:
    void use(const char* scenario) { ::setenv("KELM_FAKE_FFMPEG", scenario, 1); }
    void TearDown() override { ::unsetenv("KELM_FAKE_FFMPEG"); }

    // Slices the test clip into out_/work with no cancel flag.
    Result<std::string> slice(const char* scenario, Reports& reports) {
        use(scenario);
        return convert_mp4_to_hls(fake_ffmpeg_dir, test::tiny_video(), out_ / "work", 1, nullptr,
                                  reports.callback());
    }
    std::vector<double> values(const Reports& reports) {
        std::vector<double> result;
        for (const auto& [stage, value] : reports.values) result.push_back(value);
        return result;
    }

    TempFolder out_;
};

TEST_F(FakeFfmpeg, StatusLinesBecomeReports) {
    Reports reports;
    ASSERT_TRUE(slice("time_values", reports).ok());
    // N/A makes no report; a negative time gives a negative percentage; beyond the
    // end is 100; of two reports in one line the first counts; the duration is
    // fixed by its first line; a finished run ends with 100.
    EXPECT_EQ(values(reports), (std::vector<double>{50.0, -10.0, 100.0, 20.0, 30.0, 100.0}));
}

// Each of these scenarios slices successfully but yields no duration, so no progress is reported.
TEST_F(FakeFfmpeg, LinesThatGiveNoDuration) {
    for (const char* scenario : {"duration_na", "duration_at_line_end", "duration_in_multibyte"}) {
        Reports reports;
        auto result = slice(scenario, reports);
        EXPECT_TRUE(result.ok()) << scenario;
        EXPECT_TRUE(reports.values.empty()) << scenario;
    }
    use("duration_na");
    EXPECT_EQ(get_video_duration(fake_ffmpeg_dir, test::tiny_video()).error(), "无法从FFmpeg输出中解析视频时长");
}

// A line of invalid UTF-8 is skipped while the others still count; with a duration of zero every
// report is 100.
TEST_F(FakeFfmpeg, InvalidUtf8LineIsDroppedAndZeroDurationReportsFull) {
    Reports reports;
    ASSERT_TRUE(slice("invalid_utf8", reports).ok());
    EXPECT_EQ(values(reports), (std::vector<double>{50.0, 100.0}));
    Reports zero;
    ASSERT_TRUE(slice("zero_duration", zero).ok());
    EXPECT_EQ(values(zero), (std::vector<double>{100.0, 100.0, 100.0}));
}

// Exit codes and signals are rendered into the message, signals with their names.
TEST_F(FakeFfmpeg, ExitStatusTexts) {
    Reports reports;
    EXPECT_EQ(slice("exit_1", reports).error(), "FFmpeg执行失败，退出码: exit code: 1");
    EXPECT_EQ(slice("signal_11", reports).error(), "FFmpeg执行失败，退出码: signal: 11 (SIGSEGV)");
    use("exit_1");
    EXPECT_EQ(get_video_duration(fake_ffmpeg_dir, test::tiny_video()).error(),
              "FFmpeg执行失败，退出码: exit code: 1");
    use("duration_then_exit_1");
    // A duration read before FFmpeg exits with code 1 is still returned.
    EXPECT_DOUBLE_EQ(get_video_duration(fake_ffmpeg_dir, test::tiny_video()).value(), 7.5);
}

}  // namespace
}  // namespace kelm
