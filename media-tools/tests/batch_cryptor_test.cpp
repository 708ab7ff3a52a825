/*
 * End-to-end tests of build_protected_package against a real FFmpeg and a scripted fake one, plus
 * tests of the owned work folders it sweeps. A JobResourceWatch subclass logs every child process
 * and work folder a run reports, and a Recorder logs progress reports and can act inside them, for
 * example setting the cancel flag or inspecting a work folder mid-run. Results are compared with
 * FFmpeg's own slicing sealed by hand, and failure cases check both the message and that the run
 * left nothing behind. The fake FFmpeg's behaviour is chosen through the KELM_FAKE_FFMPEG
 * environment variable, which is set just before a run and cleared right after it.
 */
#include "batch_cryptor.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "test_media.h"

namespace kelm {
namespace {

using test::TempFolder;
namespace fs = std::filesystem;

// Folder holding the fake FFmpeg; which scenario it plays is read from KELM_FAKE_FFMPEG at run
// time.
const std::string fake_ffmpeg_dir = KELM_TEST_SOURCE_DIR "/fake_ffmpeg";
// The number 1 in the whitelist is expected to be dropped from the sealed config, while auth_time
// stays null.
const std::string control_json =
    R"({"domain_whitelist":["a.com",1,"b.com"],"auth_time":null,"other_info":{"timestamp":"2024-01-01T00:00:00.000Z","segment_duration":1}})";

// Remembers the work folders a run makes, to check they are gone afterwards.
class WorkFolderLog final : public JobResourceWatch {
public:
    void child_started(platform::ProcessId) override { ++children_started; }
    void child_ended(platform::ProcessId) override { ++children_ended; }
    void work_folder_created(const std::string& path) override { created.push_back(path); }
    void work_folder_removed(const std::string& path) override { removed.push_back(path); }

    // Both lists are sorted first, so folders may be removed in any order; each created folder
    // must also be absent on disk, and every started child must have been reported as ended.
    void expect_all_gone() const {
        std::vector<std::string> made = created, gone = removed;
        std::sort(made.begin(), made.end());
        std::sort(gone.begin(), gone.end());
        EXPECT_EQ(gone, made);
        for (const auto& folder : created) EXPECT_FALSE(fs::exists(folder)) << folder;
        EXPECT_EQ(children_started, children_ended);
    }

    // Filled by the run through the overrides above, in report order, and read only after the run
    // returns.
    std::vector<std::string> created, removed;
    int children_started = 0, children_ended = 0;
};

// The callback captures this, so a Recorder must outlive every call made through it; also runs
// after the value is stored, letting a test react to a report from inside the run.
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

// A full run with the real FFmpeg: the package must pass the CLI's verify, open to FFmpeg's own
// segment bytes, and report progress in stage order.
TEST(BuildProtectedPackage, WholePackageVerifiesAndDecryptsToPlainSlicing) {
    TempFolder out;
    std::string input = test::tiny_video_named(out.path(), "clip.mp4");
    fs::path package = out.path() / "package";
    Recorder progress;
    WorkFolderLog watch;
    // A flag that is never set, so the run is not cancelled.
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

    // Reference slicing of the same input straight from FFmpeg; its entries must match the
    // package's entry for entry.
    fs::path plain_playlist = test::plain_slicing(input, out.path() / "plain", "clip");
    auto plain_entries = read_segment_entries(test::read_file(plain_playlist));
    ASSERT_TRUE(plain_entries.ok());
    EXPECT_EQ(opened.entries, plain_entries.value());
    ASSERT_EQ(opened.plain_segments.size(), 3u);
    for (std::size_t i = 0; i < opened.entries.size(); ++i) {
        std::string plain = test::read_file(out.path() / "plain" / opened.entries[i]);
        EXPECT_EQ(opened.plain_segments[i], plain) << opened.entries[i];
        // Each sealed segment is exactly 16 bytes longer than its plain bytes.
        EXPECT_EQ(fs::file_size(package / opened.entries[i]), plain.size() + 16);
    }
    std::string sealed_text = test::read_file(playlist.value());
    // The sealed playlist still opens with the #EXTM3U line and carries no EXT-X-KEY tag.
    EXPECT_EQ(sealed_text.substr(0, 8), "#EXTM3U\n");
    EXPECT_EQ(sealed_text.find("#EXT-X-KEY"), std::string::npos);

    // Slicing first, then one encryption report per segment: k / n * 100.
    std::vector<double> encryption;
    bool slicing_done = false;
    // Once the first encryption report is seen, any later slicing report fails the check.
    for (const auto& [stage, value] : progress.values) {
        if (stage == ProgressStage::Encryption) {
            slicing_done = true;
            encryption.push_back(value);
        } else {
            EXPECT_FALSE(slicing_done) << "slicing report after encryption began";
        }
    }
    // With three segments the reports are one third and two thirds of 100, then 100; EXPECT_EQ
    // compares doubles exactly, so the values must round the same way as these expressions do.
    EXPECT_EQ(encryption, (std::vector<double>{1.0 / 3.0 * 100.0, 2.0 / 3.0 * 100.0, 100.0}));
}

// Every file of a folder tree with its bytes, to show that a run left it as it was.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    // Links are recorded by their target and never followed, so a run that replaced a link or
    // wrote through one would change the map.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        std::string name = fs::relative(entry.path(), folder).string();
        files[name] = entry.is_symlink() ? "link:" + fs::read_symlink(entry.path()).string()
                      : entry.is_regular_file() ? test::read_file(entry.path()) : "folder";
    }
    return files;
}

// Plain segments never reach a file: while FFmpeg runs and once it has ended,
// the work folder holds named pipes and FFmpeg's playlist only.
TEST(BuildProtectedPackage, SameBytesAsSealingPlainSlicingAndNoPlainSegmentOnDisk) {
    // Each progress report triggers a look into every work folder, both while FFmpeg is still
    // running and during encryption.
    TempFolder out;
    std::string input = test::tiny_video_named(out.path(), "clip.mp4");
    // A fixed root nonce makes the output deterministic, so it can be compared byte for byte with
    // sealing done here.
    const RootNonce root_nonce{7, 7, 7, 1, 2, 3};
    struct PlainFileCheck final : JobResourceWatch {
        void child_started(platform::ProcessId) override {}
        void child_ended(platform::ProcessId) override {}
        void work_folder_created(const std::string& path) override { folders.push_back(path); }
        void work_folder_removed(const std::string&) override {}
        void check() {
            for (const auto& folder : folders) {
                std::error_code error;
                for (const auto& entry : fs::directory_iterator(folder, error)) {
                    // Only .ts entries are checked; the ones whose names carry the staging marker
                    // are skipped.
                    if (entry.path().extension() != ".ts" || entry.path().string().find(".kelm-staging-") != std::string::npos) continue;
                    ++looked_at;
                    EXPECT_EQ(entry.symlink_status().type(), fs::file_type::fifo) << entry.path();
                }
            }
        }
        std::vector<std::string> folders;
        int looked_at = 0;
    } watch;
    Recorder progress;
    // check runs inside every progress report, after the Recorder has stored the value.
    progress.also = [&](ProgressStage, double) { watch.check(); };
    fs::path package = out.path() / "sealed";
    auto playlist = build_protected_package_with_root_nonce(test::real_ffmpeg_dir(), input, package.string(), 1,
                                                            control_json, nullptr, progress.callback(), &watch,
                                                            root_nonce);
    ASSERT_TRUE(playlist.ok()) << playlist.error();
    // A positive count proves the check actually saw segment entries rather than passing on empty
    // folders.
    EXPECT_GT(watch.looked_at, 0);

    // The reference: FFmpeg's own files, each sealed whole.
    fs::path plain_playlist = test::plain_slicing(input, out.path() / "plain", "clip");
    std::string plain_text = test::read_file(plain_playlist);
    auto entries = read_segment_entries(plain_text);
    ASSERT_TRUE(entries.ok());
    std::vector<std::string> expected_names{"clip.m3u8"};
    for (const auto& entry : entries.value()) {
        expected_names.push_back(entry);
        std::string plain = test::read_file(out.path() / "plain" / entry);
        // Each FFmpeg segment is sealed whole with the nonce derived from its entry name, as the
        // package must have done.
        auto sealed = seal_with_root_key(derive_segment_nonce(entry, root_nonce),
                                         Bytes(plain.begin(), plain.end()));
        ASSERT_TRUE(sealed.ok());
        EXPECT_EQ(test::read_file(package / entry), std::string(sealed->begin(), sealed->end())) << entry;
    }
    // Config and playlist are rebuilt from the same control JSON and root nonce, so the sealed
    // playlist must match exactly.
    auto config = build_sealed_config_json(control_json, root_nonce);
    ASSERT_TRUE(config.ok());
    auto sealed_config = encrypt_config(config.value(), "clip.m3u8");
    ASSERT_TRUE(sealed_config.ok());
    EXPECT_EQ(test::read_file(playlist.value()), build_sealed_playlist(plain_text, sealed_config.value()));
    std::sort(expected_names.begin(), expected_names.end());
    // The package folder holds the playlist and the segments and nothing else.
    EXPECT_EQ(test::folder_names(package), expected_names);
}

// An earlier finished package plus user files must survive, byte for byte, any rerun that is
// cancelled.
TEST(BuildProtectedPackage, CancelledRerunLeavesTheEarlierPackageAndTheUsersFiles) {
    TempFolder out;
    std::string input = test::tiny_video_named(out.path(), "clip.mp4");
    fs::path package = out.path() / "package";
    ASSERT_TRUE(build_protected_package(test::real_ffmpeg_dir(), input, package.string(), 1, control_json, nullptr,
                                        nullptr).ok());
    // Names differ only by case or by an extra suffix, so any cleanup must match package names
    // exactly rather than loosely.
    fs::create_directories(package / "sub");
    // The user's own files, some with the names and extensions a package uses.
    for (const char* name : {"notes.txt", "other.ts", "clip.M3U8", "clip_00000009.TS", "clip_00000001.ts.bak"}) {
        test::write_file(package / name, "mine");
    }
    const auto before = snapshot(package);

    // Cancelled at once, while slicing, and before the first seal is taken.
    for (int cancel_at : {0, 1, 2}) {
        SCOPED_TRACE(cancel_at);
        auto flag = std::make_shared<std::atomic<bool>>(cancel_at == 0);
        Recorder progress;
        progress.also = [&](ProgressStage stage, double) {
            if ((cancel_at == 1 && stage == ProgressStage::Slicing) ||
                (cancel_at == 2 && stage == ProgressStage::Encryption)) {
                flag->store(true);
            }
        };
        WorkFolderLog watch;
        auto result = build_protected_package(test::real_ffmpeg_dir(), input, package.string(), 1, control_json,
                                              flag, progress.callback(), &watch);
        EXPECT_EQ(result.error(), "操作被用户中断");
        watch.expect_all_gone();
        EXPECT_EQ(snapshot(package), before);
        // With the flag already set the run must stop before starting any FFmpeg process.
        if (cancel_at == 0) EXPECT_EQ(watch.children_started, 0);
    }

    // A new package made in a folder of its own is removed again when cancelled.
    fs::path fresh = out.path() / "deeper" / "fresh";
    auto flag = std::make_shared<std::atomic<bool>>(false);
    Recorder progress;
    // Cancels at the first report of either stage.
    progress.also = [&](ProgressStage, double) { flag->store(true); };
    auto result = build_protected_package(test::real_ffmpeg_dir(), input, fresh.string(), 1, control_json, flag,
                                          progress.callback());
    EXPECT_EQ(result.error(), "操作被用户中断");
    EXPECT_FALSE(fs::exists(out.path() / "deeper"));
}

// Links named like the files the package will write point to files outside; the run must replace
// the links, not write through them.
TEST(BuildProtectedPackage, NeverWritesThroughLinksNamedLikePackageFiles) {
    TempFolder out;
    std::string input = test::tiny_video_named(out.path(), "clip.mp4");
    fs::path package = out.path() / "package";
    fs::create_directories(package);
    fs::create_directories(out.path() / "elsewhere");
    for (const char* name : {"clip.m3u8", "clip_00000000.ts", "clip_00000001.ts"}) {
        fs::path victim = out.path() / "elsewhere" / name;
        test::write_file(victim, "precious");
        fs::create_symlink(victim, package / name);
    }
    auto playlist = build_protected_package(test::real_ffmpeg_dir(), input, package.string(), 1, control_json,
                                            nullptr, nullptr);
    ASSERT_TRUE(playlist.ok()) << playlist.error();
    for (const char* name : {"clip.m3u8", "clip_00000000.ts", "clip_00000001.ts"}) {
        EXPECT_EQ(test::read_file(out.path() / "elsewhere" / name), "precious") << name;
        // symlink_status inspects the entry itself, so a link that was left in place would fail
        // here.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(package / name))) << name;
    }
    EXPECT_EQ(test::open_package(playlist.value()).error, "");
}

// FFmpeg runs that fail, or end "well" without a whole package, leave nothing.
TEST(BuildProtectedPackage, IncompleteSlicingFailsAndLeavesNothing) {
    // The message prefix shows which step failed: probing the duration, slicing, or parsing the
    // playlist.
    struct Case {
        const char* scenario;
        std::string message;
    } cases[] = {
        {"truncated", "MP4切片失败: FFmpeg生成的播放列表不完整"},
        {"missing_segment", "MP4切片失败: FFmpeg生成的播放列表不完整"},
        {"dies_mid_segment", "MP4切片失败: FFmpeg执行失败，退出码: signal: 9 (SIGKILL)"},
        {"exit_1", "获取视频时长失败: FFmpeg执行失败，退出码: exit code: 1"},
        {"duration_na", "获取视频时长失败: 无法从FFmpeg输出中解析视频时长"},
        {"master", "解析.m3u8文件失败: 不支持的.m3u8格式: 主播放列表"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        TempFolder out;
        ::setenv("KELM_FAKE_FFMPEG", c.scenario, 1);
        WorkFolderLog watch;
        auto result = build_protected_package(fake_ffmpeg_dir, test::tiny_video(), (out.path() / "clip").string(),
                                              1, "{}", nullptr, nullptr, &watch);
        ::unsetenv("KELM_FAKE_FFMPEG");
        EXPECT_EQ(result.ok() ? "ok" : result.error(), c.message);
        watch.expect_all_gone();
        // Even the package folder itself must be gone, leaving the temporary folder empty.
        EXPECT_EQ(test::folder_names(out.path()), std::vector<std::string>{});
    }
}

// The fake FFmpeg writes two segments while it is still running; each must be sealed from its
// complete bytes.
TEST(BuildProtectedPackage, SegmentsWrittenWhileFfmpegRunsArriveWhole) {
    ::setenv("KELM_FAKE_FFMPEG", "two_segments", 1);
    TempFolder out;
    auto playlist = build_protected_package(fake_ffmpeg_dir, test::tiny_video(), (out.path() / "clip").string(), 1,
                                            "{}", nullptr, nullptr);
    ::unsetenv("KELM_FAKE_FFMPEG");
    ASSERT_TRUE(playlist.ok()) << playlist.error();
    auto opened = test::open_package(playlist.value());
    ASSERT_EQ(opened.error, "");
    EXPECT_EQ(opened.plain_segments, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(test::folder_names(out.path() / "clip"),
              (std::vector<std::string>{"clip.m3u8", "clip_00000000.ts", "clip_00000001.ts"}));
}

// A file too large for the file system's limits fails like a full disk would.
TEST(BuildProtectedPackage, FullDiskWhileSealingFailsAndLeavesNothing) {
    TempFolder out;
    std::string input = test::tiny_video_named(out.path(), "clip.mp4");
    fs::path package = out.path() / "package";
    // SIGXFSZ would otherwise end the test process when the size limit is passed; ignored, the
    // write instead fails with an error the run must report.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    small.rlim_cur = 2000;  // the playlist fits, no segment does
    ::setrlimit(RLIMIT_FSIZE, &small);
    WorkFolderLog watch;
    auto result = build_protected_package(test::real_ffmpeg_dir(), input, package.string(), 1, control_json,
                                          nullptr, nullptr, &watch);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    ASSERT_FALSE(result.ok());
    // The failure names the first segment, because the playlist alone fits under the limit.
    EXPECT_TRUE(result.error().starts_with("加密TS文件失败 clip_00000000.ts: ")) << result.error();
    watch.expect_all_gone();
    EXPECT_FALSE(fs::exists(package));
}

// Input names become the package folder and playlist stem; some are accepted, others refused up
// front.
TEST(BuildProtectedPackage, FileNames) {
    TempFolder out;
    // Names that give a package of their own, listing every segment.
    for (const char* name : {"50%off.mp4", "a b.mp4", "中文 名字.mp4", "-dash.mp4", "x.y.mp4", "中断.mp4"}) {
        SCOPED_TRACE(name);
        std::string input = test::tiny_video_named(out.path(), name);
        std::string stem = *file_stem(input);
        auto playlist = build_protected_package(test::real_ffmpeg_dir(), input, out / ("p/" + stem), 1, "{}",
                                                nullptr, nullptr);
        ASSERT_TRUE(playlist.ok()) << playlist.error();
        // The playlist sits inside a folder named after the stem and takes the same stem, for
        // example p/a b/a b.m3u8.
        EXPECT_EQ(playlist.value(), out / ("p/" + stem + "/" + stem + ".m3u8"));
        EXPECT_EQ(test::run_program({KELM_CLI_PATH, "verify", playlist.value()}), 0);
        EXPECT_EQ(test::open_package(playlist.value()).plain_segments.size(), 3u);
    }
    // Names that cannot: refused before anything is written, naming the file.
    for (const char* name : {"...mp4", "..mp4", "#clip.mp4", " lead.mp4", "trail .mp4", "tab\there.mp4",
                             "new\nline.mp4", "back\\slash.mp4"}) {
        SCOPED_TRACE(name);
        std::string input = test::tiny_video_named(out.path(), name);
        // check_package_name alone must refuse the name and quote it, and the full build must
        // return the same text before creating out/q.
        auto checked = check_package_name(input);
        ASSERT_FALSE(checked.ok());
        EXPECT_NE(checked.error().find(name), std::string::npos) << checked.error();
        auto result = build_protected_package(test::real_ffmpeg_dir(), input, out / "q/x", 1, "{}", nullptr,
                                              nullptr);
        EXPECT_EQ(result.error(), checked.error());
        EXPECT_FALSE(fs::exists(out / "q"));
    }
}

// Each layer adds its own prefix: slicing for a missing input, control JSON parsing for bad JSON,
// which also carries a line and column.
TEST(BuildProtectedPackage, MessagesCarryTheirLayersPrefixes) {
    TempFolder out;
    fs::path package = out.path() / "package";
    WorkFolderLog watch;
    auto result = build_protected_package(test::real_ffmpeg_dir(), out / "none.mp4", package.string(), 1, "{}",
                                          nullptr, nullptr, &watch);
    EXPECT_EQ(result.error(), "MP4切片失败: 输入视频不存在: " + (out / "none.mp4"));
    watch.expect_all_gone();
    std::string message = build_protected_package(test::real_ffmpeg_dir(), test::tiny_video(), package.string(), 1,
                                                  "{\"a\":1,}", nullptr, nullptr)
                              .error();
    EXPECT_TRUE(message.starts_with("解析控制JSON失败: ")) << message;
    EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << message;
    // A control JSON error creates no package folder.
    EXPECT_FALSE(fs::exists(package));
}

// A folder's owner mark dies with its process: a later run removes what a killed
// run left and leaves a live run's folder alone.
TEST(OwnedFolders, AbandonedOnesAreRemovedLiveOnesStay) {
    // A folder owned by a live process must survive a sweep, and the same kind of folder must be
    // removed once its owning process has been killed.
    TempFolder parent;
    auto live = platform::OwnedFolder::create(parent.path().string(), "kelm-work-");
    ASSERT_TRUE(live.ok()) << live.error();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        auto owned = platform::OwnedFolder::create(parent.path().string(), "kelm-work-");
        char byte = owned.ok() ? 1 : 0;
        (void)!::write(ready[1], &byte, 1);
        ::pause();
        _exit(0);
    }
    char byte = 0;
    // Blocks until the child has made its folder, so counting two folders here cannot race the
    // child.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);
    EXPECT_EQ(test::folder_names(parent.path()).size(), 2u);
    EXPECT_EQ(platform::remove_abandoned_folders(parent.path().string(), "kelm-work-"), 0u);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    fs::create_directories(parent.path() / "unrelated");
    // Only the killed child's folder goes; the folder without the prefix and the live one stay.
    EXPECT_EQ(platform::remove_abandoned_folders(parent.path().string(), "kelm-work-"), 1u);
    std::vector<std::string> left{fs::path(live->path()).filename().string(), "unrelated"};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(test::folder_names(parent.path()), left);
    ::close(ready[0]);
    ::close(ready[1]);
}

// Runs side by side sweep while others make their folders: no live folder is
// ever taken for an abandoned one.
TEST(OwnedFolders, SweepingNeverTakesALiveFolder) {
    // One thread sweeps without pause while two threads each create 300 owned folders; a create
    // that fails, or a folder gone right after creation, counts as a failure.
    TempFolder parent;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread sweeper([&] {
        while (!done.load()) platform::remove_abandoned_folders(parent.path().string(), "kelm-work-");
    });
    std::vector<std::thread> makers;
    for (int t = 0; t < 2; ++t) {
        makers.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                auto folder = platform::OwnedFolder::create(parent.path().string(), "kelm-work-");
                if (!folder.ok() || !fs::is_directory(folder->path())) ++failures;
            }
        });
    }
    for (auto& maker : makers) maker.join();
    done.store(true);
    sweeper.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace kelm
