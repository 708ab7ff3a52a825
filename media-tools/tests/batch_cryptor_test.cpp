#include "batch_cryptor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "test_media.h"

namespace kelm {
namespace {

using test::TempFolder;
namespace fs = std::filesystem;

const std::string fake_ffmpeg_dir = KELM_TEST_SOURCE_DIR "/fake_ffmpeg";
const std::string control_json =
    R"({"domain_whitelist":["a.com",1,"b.com"],"auth_time":null,"other_info":{"timestamp":"2024-01-01T00:00:00.000Z","segment_duration":1}})";

// Remembers the work folders a run makes, to check they are gone afterwards.
class WorkFolderLog final : public JobResourceWatch {
public:
    void child_started(platform::ProcessId) override { ++children_started; }
    void child_ended(platform::ProcessId) override { ++children_ended; }
    void work_folder_created(const std::string& path) override { created.push_back(path); }
    void work_folder_removed(const std::string& path) override { removed.push_back(path); }

    void expect_all_gone() const {
        ASSERT_EQ(created.size(), 1u);
        EXPECT_EQ(removed, created);
        EXPECT_FALSE(fs::exists(created.front())) << created.front();
        EXPECT_EQ(children_started, children_ended);
    }

    std::vector<std::string> created, removed;
    int children_started = 0, children_ended = 0;
};

struct Recorder {
    std::vector<std::pair<ProgressStage, double>> values;
    std::function<void(ProgressStage, double)> also = [](ProgressStage, double) {};
    ProgressCallback callback() {
        return make_progress_callback([this](ProgressStage stage, double value) {
            values.emplace_back(stage, value);
            also(stage, value);
        });
    }
};

TEST(BuildProtectedPackage, WholePackageVerifiesAndDecryptsToPlainSlicing) {
    TempFolder out;
    std::string input = test::tiny_video_named(out.path(), "clip.mp4");
    fs::path package = out.path() / "package";
    Recorder progress;
    WorkFolderLog watch;
    auto playlist = build_protected_package(test::real_ffmpeg_dir(), input, package.string(), 1, control_json,
                                            std::make_shared<std::atomic<bool>>(false), progress.callback(),
                                            &watch);
    ASSERT_TRUE(playlist.ok()) << playlist.error();
    EXPECT_EQ(playlist.value(), (package / "clip.m3u8").string());
    watch.expect_all_gone();
    EXPECT_EQ(test::run_program({KELM_CLI_PATH, "verify", playlist.value()}), 0);

    auto opened = test::open_package(playlist.value());
    ASSERT_EQ(opened.error, "");
    EXPECT_EQ(opened.config["domain_whitelist"], nlohmann::json({"a.com", "b.com"}));
    EXPECT_TRUE(opened.config["auth_time"].is_null());

    fs::path plain_playlist = test::plain_slicing(input, out.path() / "plain", "clip");
    auto plain_entries = read_segment_entries(test::read_file(plain_playlist));
    ASSERT_TRUE(plain_entries.ok());
    EXPECT_EQ(opened.entries, plain_entries.value());
    ASSERT_EQ(opened.plain_segments.size(), 3u);
    for (std::size_t i = 0; i < opened.entries.size(); ++i) {
        std::string plain = test::read_file(out.path() / "plain" / opened.entries[i]);
        EXPECT_EQ(opened.plain_segments[i], plain) << opened.entries[i];
        EXPECT_EQ(fs::file_size(package / opened.entries[i]), plain.size() + 16);
    }
    std::string sealed_text = test::read_file(playlist.value());
    EXPECT_EQ(sealed_text.substr(0, 8), "#EXTM3U\n");
    EXPECT_EQ(sealed_text.find("#EXT-X-KEY"), std::string::npos);

    // Slicing first, then one encryption report per segment: k / n * 100.
    std::vector<double> encryption;
    bool slicing_done = false;
    for (const auto& [stage, value] : progress.values) {
        if (stage == ProgressStage::Encryption) {
            slicing_done = true;
            encryption.push_back(value);
        } else {
            EXPECT_FALSE(slicing_done) << "slicing report after encryption began";
        }
    }
    EXPECT_EQ(encryption, (std::vector<double>{1.0 / 3.0 * 100.0, 2.0 / 3.0 * 100.0, 100.0}));
}

TEST(BuildProtectedPackage, InterruptionBetweenSegmentsRemovesOnlyThePackage) {
    TempFolder out;
    std::string input = test::tiny_video_named(out.path(), "clip.mp4");
    fs::path package = out.path() / "package";
    fs::create_directories(package / "sub");
    // The user's own files, some with the extensions the package uses.
    for (const char* name : {"notes.txt", "other.ts", "other.m3u8", "clip_1.ts", "clip_00000001.ts.bak"}) {
        test::write_file(package / name, "mine");
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    Recorder progress;
    progress.also = [&](ProgressStage stage, double) {
        if (stage == ProgressStage::Encryption) flag->store(true);
    };
    WorkFolderLog watch;
    auto result = build_protected_package(test::real_ffmpeg_dir(), input, package.string(), 1, control_json, flag,
                                          progress.callback(), &watch);
    EXPECT_EQ(result.error(), "操作被用户中断");
    watch.expect_all_gone();
    EXPECT_EQ(test::folder_names(package), (std::vector<std::string>{"clip_00000001.ts.bak", "clip_1.ts",
                                                                     "notes.txt", "other.m3u8", "other.ts", "sub"}));
    int encryption_reports = 0;
    for (const auto& [stage, value] : progress.values) encryption_reports += stage == ProgressStage::Encryption;
    EXPECT_EQ(encryption_reports, 1);
}

TEST(BuildProtectedPackage, InterruptionDuringSlicingLetsFfmpegFinishAndRemovesEmptyFolder) {
    TempFolder out;
    fs::path package = out.path() / "package";
    auto flag = std::make_shared<std::atomic<bool>>(true);
    Recorder progress;
    WorkFolderLog watch;
    auto result = build_protected_package(test::real_ffmpeg_dir(), test::tiny_video(), package.string(), 1,
                                          control_json, flag, progress.callback(), &watch);
    EXPECT_EQ(result.error(), "操作被用户中断");
    EXPECT_FALSE(fs::exists(package));
    watch.expect_all_gone();
    ASSERT_FALSE(progress.values.empty());
    for (const auto& [stage, value] : progress.values) EXPECT_EQ(stage, ProgressStage::Slicing);
}

class EarlySealing : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("KELM_FAKE_FFMPEG", "two_segments", 1); }
    void TearDown() override { ::unsetenv("KELM_FAKE_FFMPEG"); }

    TempFolder out_;
    fs::path package_ = out_.path() / "clip";
    fs::path early_seal_ = package_ / ".kelm-sealing-clip_00000000.ts";
};

TEST_F(EarlySealing, FinishedSegmentsAreSealedWhileFfmpegStillRuns) {
    bool sealed_while_slicing = false;
    Recorder progress;
    progress.also = [&](ProgressStage stage, double) {
        if (stage == ProgressStage::Slicing) sealed_while_slicing = fs::exists(early_seal_);
    };
    auto playlist = build_protected_package(fake_ffmpeg_dir, test::tiny_video(), package_.string(), 1, "{}",
                                            nullptr, progress.callback());
    ASSERT_TRUE(playlist.ok()) << playlist.error();
    EXPECT_TRUE(sealed_while_slicing);
    auto opened = test::open_package(playlist.value());
    ASSERT_EQ(opened.error, "");
    EXPECT_EQ(opened.plain_segments, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(test::folder_names(package_),
              (std::vector<std::string>{"clip.m3u8", "clip_00000000.ts", "clip_00000001.ts"}));
}

TEST_F(EarlySealing, InterruptionWhileSlicingDropsEarlySeals) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    Recorder progress;
    progress.also = [&](ProgressStage stage, double) {
        if (stage == ProgressStage::Slicing && fs::exists(early_seal_)) flag->store(true);
    };
    auto result = build_protected_package(fake_ffmpeg_dir, test::tiny_video(), package_.string(), 1, "{}", flag,
                                          progress.callback());
    EXPECT_EQ(result.error(), "操作被用户中断");
    EXPECT_TRUE(flag->load());
    EXPECT_FALSE(fs::exists(package_));
}

TEST(BuildProtectedPackage, PercentInStemGivesAVerifiablePackage) {
    TempFolder out;
    std::string input = test::tiny_video_named(out.path(), "50%off.mp4");
    auto playlist = build_protected_package(test::real_ffmpeg_dir(), input, out / "p", 1, "{}", nullptr,
                                            make_progress_callback([](ProgressStage, double) {}));
    ASSERT_TRUE(playlist.ok()) << playlist.error();
    EXPECT_EQ(test::run_program({KELM_CLI_PATH, "verify", playlist.value()}), 0);
    EXPECT_EQ(test::folder_names(out.path() / "p"),
              (std::vector<std::string>{"50%off.m3u8", "50%off_00000000.ts", "50%off_00000001.ts",
                                        "50%off_00000002.ts"}));
}

TEST(BuildProtectedPackage, MessagesCarryTheirLayersPrefixes) {
    TempFolder out;
    fs::path package = out.path() / "package";
    auto run = [&](const std::string& ffmpeg_dir, const std::string& input, const std::string& control) {
        WorkFolderLog watch;
        auto result = build_protected_package(ffmpeg_dir, input, package.string(), 1, control, nullptr,
                                              make_progress_callback([](ProgressStage, double) {}), &watch);
        watch.expect_all_gone();
        return result.ok() ? std::string("ok") : result.error();
    };
    EXPECT_EQ(run(test::real_ffmpeg_dir(), out / "none.mp4", "{}"), "MP4切片失败: 输入视频不存在: " + (out / "none.mp4"));

    ::setenv("KELM_FAKE_FFMPEG", "master", 1);
    EXPECT_EQ(run(fake_ffmpeg_dir, test::tiny_video(), "{}"), "解析.m3u8文件失败: 不支持的.m3u8格式: 主播放列表");
    EXPECT_FALSE(fs::exists(package));

    ::setenv("KELM_FAKE_FFMPEG", "missing_segment", 1);
    std::string message = run(fake_ffmpeg_dir, test::tiny_video(), "{}");
    EXPECT_TRUE(message.starts_with("加密TS文件失败 clip_00000000.ts: 输入文件不存在: ")) << message;
    EXPECT_TRUE(message.ends_with("/clip_00000000.ts")) << message;
    ::unsetenv("KELM_FAKE_FFMPEG");

    message = run(test::real_ffmpeg_dir(), test::tiny_video(), "{\"a\":1,}");
    EXPECT_TRUE(message.starts_with("解析控制JSON失败: ")) << message;
    EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << message;
}

TEST(CleanupEncryptedFiles, DeletesOnlyThePackagesOwnFiles) {
    TempFolder folder;
    fs::path package = folder.path() / "clip";
    fs::create_directories(package / "clip_00000003.ts");  // a folder, not a file
    for (const char* name : {"clip.m3u8", "clip_00000000.ts", "clip_00000001.TS", "clip_00000002.Ts",
                             "clip.M3U8.part", "clip_0000000.ts", "clip_000000001.ts", "clip_0000000a.ts",
                             "clip2.m3u8", "clip2_00000000.ts", "other.ts", "notes.txt"}) {
        test::write_file(package / name, "x");
    }
    ASSERT_TRUE(cleanup_encrypted_files(package.string(), "clip").ok());
    EXPECT_EQ(test::folder_names(package),
              (std::vector<std::string>{"clip.M3U8.part", "clip2.m3u8", "clip2_00000000.ts", "clip_0000000.ts",
                                        "clip_000000001.ts", "clip_00000003.ts", "clip_0000000a.ts", "notes.txt",
                                        "other.ts"}));

    fs::path only_package = folder.path() / "only";
    fs::create_directories(only_package);
    test::write_file(only_package / "only.M3U8", "x");
    test::write_file(only_package / "only_00000000.ts", "x");
    ASSERT_TRUE(cleanup_encrypted_files(only_package.string(), "only").ok());
    EXPECT_FALSE(fs::exists(only_package));

    EXPECT_TRUE(cleanup_encrypted_files((folder.path() / "missing").string(), "clip").ok());
}

}  // namespace
}  // namespace kelm
