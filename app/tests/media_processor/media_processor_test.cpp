/*
 * Tests the media job layer from outside: the per-task interrupt flag registry, the FFmpeg folder
 * lookup, request checks, and process_mp4 runs that must either leave a verifiable package or,
 * when cancelled or failing, leave the user's files as they were. Jobs are built by request_for,
 * which fills a JobRequest with one-second segments and the shared control JSON. Progress is
 * captured by RecordingSink, whose on_event hook lets a test act from inside a report, for example
 * to cancel the job or start a rival job. Several tests change process-wide state (the current
 * folder, APPDATA, TMPDIR and the interrupt registry), and the ending-jobs test keeps its changes
 * inside a child process started by EXPECT_EXIT.
 */
#include "media_processor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "media_job.h"
#include "task_registry.h"
#include "test_media.h"

namespace kelm {
namespace {

using test::TempFolder;
namespace fs = std::filesystem;

// Path of the fake FFmpeg program, built from a compile-time source folder. Tests copy it into
// folders under their own work area so that the lookup finds it there, and steer its behaviour
// through the KELM_FAKE_FFMPEG variables.
const std::string fake_ffmpeg_script = KELM_TEST_SOURCE_DIR "/fake_ffmpeg/ffmpeg";
// Control document given to every job made by request_for; its segment_duration of 1 matches the
// request's own segment duration.
const std::string control_json =
    R"({"domain_whitelist":["a.com"],"auth_time":null,"other_info":{"timestamp":"2024-01-01T00:00:00.000Z","segment_duration":1}})";

// Runs the body with another current folder, and restores it.
class InFolder {
public:
    // The old folder is recorded before switching; if the switch throws, no object exists and the
    // current folder is left unchanged.
    explicit InFolder(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }
    // Restores the recorded folder, which still exists even when the folder that was entered has
    // since been deleted.
    ~InFolder() { fs::current_path(previous_); }

private:
    fs::path previous_;
};

// One recorded report, with the thread it arrived on, so tests can check that reports come on the
// job's calling thread.
struct Event {
    std::string task_id;
    ProgressStage stage;
    double progress;
    std::thread::id thread;
};

// Keeps every report in arrival order; events has no lock, and tests read it only after
// process_mp4 has returned on the same thread.
class RecordingSink final : public ProgressSink {
public:
    // The hook gets the stored copy and runs inside the job's own report call, so whatever it does
    // happens in the middle of the job; a default Status is returned for every report.
    Status send_progress(const std::string& task_id, ProgressStage stage, double progress) override {
        events.push_back({task_id, stage, progress, std::this_thread::get_id()});
        if (on_event) on_event(events.back());
        return {};
    }
    std::vector<Event> events;
    std::function<void(const Event&)> on_event;
};

// A one-second segment duration gives three segments for the tiny test video, as the
// ordered-progress test expects.
JobRequest request_for(const std::string& input, const std::string& output_dir, const std::string& task_id) {
    JobRequest request;
    request.mp4_file = input;
    request.output_dir = output_dir;
    request.segment_duration = 1;
    request.control_json = control_json;
    request.task_id = task_id;
    return request;
}

// register_task_flag hands back a flag shared with the registry: interrupt_task_operation sets
// only the flags under one id, interrupt_operation sets every registered flag, and reset_operation
// clears them all.
TEST(TaskFlags, CommandsActOnRegisteredJobsOnly) {
    InterruptFlag first = register_task_flag("job-a");
    InterruptFlag other = register_task_flag("job-b");
    // No flag is registered under this id, so nothing changes.
    interrupt_task_operation("nobody");
    EXPECT_FALSE(first->load());
    interrupt_task_operation("job-a");
    EXPECT_TRUE(first->load());
    EXPECT_FALSE(other->load());
    // Clearing every flag here keeps later checks independent of earlier cancels.
    reset_operation();
    EXPECT_FALSE(first->load());
    interrupt_operation();
    EXPECT_TRUE(other->load());
    reset_operation();

    // Two jobs under one id: a cancel reaches both, and each ending job removes
    // its own registration only.
    InterruptFlag second = register_task_flag("job-a");
    interrupt_task_operation("job-a");
    EXPECT_TRUE(first->load());
    EXPECT_TRUE(second->load());
    reset_operation();
    // Unregistering takes the flag as well as the id, so only this registration leaves and the
    // second job under the same id still receives cancels.
    unregister_task_flag("job-a", first);
    interrupt_task_operation("job-a");
    EXPECT_TRUE(second->load());
    EXPECT_FALSE(first->load());
    reset_operation();

    // With all three registrations removed, interrupt_operation reaches no flag, and each flag
    // keeps the false value the last reset left.
    unregister_task_flag("job-a", second);
    unregister_task_flag("job-b", other);
    interrupt_operation();
    EXPECT_FALSE(other->load());
    EXPECT_FALSE(second->load());
    reset_operation();
}

// A cancel that comes while a job waits for a worker ends it before anything runs.
TEST(TaskFlags, CancelBeforeTheJobStartsIsKept) {
    // An accepted job holds a registered flag before it is handed to process_mp4, so a cancel can
    // reach it while it waits.
    TempFolder out;
    AcceptedJob waiting("queued");
    AcceptedJob other("other");
    // The cancel lands after acceptance and before the job starts.
    interrupt_task_operation("queued");
    // The input does not exist: had the checks run, they would have said so.
    auto result = process_mp4(request_for(out / "none.mp4", out / "packages", "queued"), nullptr,
                              std::move(waiting));
    // The cancellation message wins over the missing-input error, and no output folder is created.
    EXPECT_EQ(result.error(), "操作被用户中断");
    EXPECT_FALSE(fs::exists(out.path() / "packages"));
    // Cancelling one id leaves a different accepted job untouched.
    EXPECT_FALSE(other.flag()->load());
}

// Three decoys sit in candidate current folders: a folder named ffmpeg, a plain file named ffmpeg,
// and a copy of the fake program.
TEST(FindFfmpegDir, TakesTheFirstFolderWithARunnableProgram) {
    TempFolder work;
    fs::create_directories(work.path() / "checkout/ffmpeg");  // a folder named ffmpeg
    fs::create_directories(work.path() / "plain");
    test::write_file(work.path() / "plain/ffmpeg", "not runnable");
    fs::create_directories(work.path() / "runnable");
    fs::copy_file(fake_ffmpeg_script, work.path() / "runnable/ffmpeg");
    fs::create_directories(work.path() / "appdata/KELM");
    fs::copy_file(fake_ffmpeg_script, work.path() / "appdata/KELM/ffmpeg");

    ::unsetenv("APPDATA");
    // The current folder is never searched, whatever it holds.
    for (const char* folder : {"runnable", "checkout", "plain"}) {
        InFolder in(work.path() / folder);
        // With APPDATA unset the compile-time fallback folder is returned, even from the folder
        // holding a copy of the fake program.
        EXPECT_EQ(find_ffmpeg_dir().value(), KELM_FFMPEG_FALLBACK_DIR) << folder;
        ::setenv("APPDATA", (work.path() / "appdata").c_str(), 1);
        // With APPDATA set, its KELM subfolder holding the program is returned instead.
        EXPECT_EQ(find_ffmpeg_dir().value(), (work.path() / "appdata/KELM").string()) << folder;
        ::unsetenv("APPDATA");
    }
}

// check_job_request looks at the input and the control JSON and is expected to answer without
// creating anything.
TEST(CheckJobRequest, RefusesBeforeAnythingIsMade) {
    TempFolder work;
    EXPECT_EQ(check_job_request(work / "none.mp4", "{}").error(),
              "获取视频时长失败: 输入视频不存在: " + (work / "none.mp4"));
    // Trailing commas are refused, and the position names the first stray character: in
    // {"a":[1,],} the ']' is the ninth character, hence column 9.
    std::string trailing = check_job_request(test::tiny_video(), "{\"a\":[1,],}").error();
    EXPECT_TRUE(trailing.starts_with("解析控制JSON失败: ")) << trailing;
    EXPECT_TRUE(trailing.ends_with(" at line 1 column 9")) << trailing;
    // Empty text is not JSON, so it fails to parse as well.
    std::string empty = check_job_request(test::tiny_video(), "").error();
    EXPECT_TRUE(empty.starts_with("解析控制JSON失败: ")) << empty;
    // Any well-formed JSON value passes the check, here a top-level array.
    EXPECT_TRUE(check_job_request(test::tiny_video(), "[]").ok());

    // A current folder that no longer exists does not matter.
    fs::create_directories(work.path() / "gone");
    InFolder in(work.path() / "gone");
    // The current folder is deleted while it is still current.
    fs::remove(work.path() / "gone");
    EXPECT_TRUE(check_job_request(test::tiny_video(), "{}").ok());
    // A name that cannot make a package, or a control JSON nested without end,
    // is refused before FFmpeg runs (the input does not even exist here).
    EXPECT_EQ(check_job_request(work / "#clip.mp4", "{}").error(), "文件名无法写入播放列表: #clip.mp4");
    // Brackets nested a hundred thousand deep must come back as an ordinary parse error.
    std::string deep = check_job_request(work / "none.mp4", std::string(100000, '[') + std::string(100000, ']')).error();
    EXPECT_TRUE(deep.starts_with("解析控制JSON失败: ")) << deep;
}

// A failing input whose name holds the word for "interrupted" keeps its own message
// and the user's files.
TEST(ProcessMp4, FailureIsNotMistakenForACancel) {
    TempFolder out;
    // The input exists but cannot be read as a video.
    test::write_file(out.path() / "中断.mp4", "not a video");
    fs::create_directories(out.path() / "packages/中断");
    // A playlist the user already has at the job's own output path, which the failing job must
    // leave as it is.
    test::write_file(out.path() / "packages/中断/中断.m3u8", "mine");
    auto result = process_mp4(request_for(out / "中断.mp4", out / "packages", "single"), nullptr);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().starts_with("获取视频时长失败: ")) << result.error();
    EXPECT_EQ(test::read_file(out.path() / "packages/中断/中断.m3u8"), "mine");
}

// run_media_job checks the FFmpeg folder, then the input, then creating the output folder, so each
// case leaves the earlier checks passing.
TEST(RunMediaJob, OwnChecks) {
    TempFolder work;
    auto run = [&](const std::string& ffmpeg_dir, const std::string& input, const std::string& package) {
        return run_media_job(ffmpeg_dir, input, package, 1, "{}", nullptr, nullptr).error();
    };
    EXPECT_EQ(run(work / "nothing", test::tiny_video(), work / "p"), "ffmpeg 未找到，请确保它位于应用程序目录中");
    EXPECT_EQ(run(test::real_ffmpeg_dir(), work / "gone.mp4", work / "p"), "输入文件不存在: " + (work / "gone.mp4"));
    test::write_file(work.path() / "file", "x");
    EXPECT_EQ(run(test::real_ffmpeg_dir(), test::tiny_video(), work / "file/p"),
              "创建输出目录失败: Not a directory (os error 20)");
}

// The playlist path is the output folder, then the input's stem as a folder, then the stem with an
// .m3u8 ending.
TEST(ProcessMp4, MakesAVerifiablePackageWithOrderedProgress) {
    TempFolder out;
    std::string input = test::tiny_video_named(out.path(), "clip.mp4");
    auto sink = std::make_shared<RecordingSink>();
    auto playlist = process_mp4(request_for(input, out / "packages", "single"), sink);
    ASSERT_TRUE(playlist.ok()) << playlist.error();
    EXPECT_EQ(playlist.value(), out / "packages/clip/clip.m3u8");
    auto opened = test::open_package(playlist.value());
    EXPECT_EQ(opened.error, "");
    EXPECT_EQ(opened.plain_segments.size(), 3u);

    // Every report reached the sink before the job answered, in the order made.
    ASSERT_FALSE(sink->events.empty());
    // The count at return is compared after the pause below, so a report sent after the job
    // answered would show up as growth.
    std::size_t events_at_return = sink->events.size();
    // Slicing starts far below any value so its first report passes the non-decreasing check;
    // encryption starts at 0 and must rise strictly, so every encryption report is above 0.
    double last_slicing = -1e9, last_encryption = 0;
    bool encrypting = false;
    for (const auto& event : sink->events) {
        EXPECT_EQ(event.task_id, "single");
        EXPECT_EQ(event.thread, std::this_thread::get_id());
        // Slicing values may repeat but may not appear once encryption has begun.
        if (event.stage == ProgressStage::Slicing) {
            EXPECT_FALSE(encrypting);
            EXPECT_GE(event.progress, last_slicing);
            last_slicing = event.progress;
        } else {
            encrypting = true;
            EXPECT_GT(event.progress, last_encryption);
            last_encryption = event.progress;
        }
    }
    // The last encryption report is exactly 100.
    EXPECT_EQ(last_encryption, 100.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sink->events.size(), events_at_return);
}

// A readme the user put in the package folder beforehand must be the only thing left after the
// cancelled job.
TEST(ProcessMp4, InterruptionStopsEventsAndRemovesThePackage) {
    TempFolder out;
    std::string input = test::tiny_video_named(out.path(), "clip.mp4");
    fs::create_directories(out.path() / "packages/clip");
    test::write_file(out.path() / "packages/clip/readme.txt", "mine");
    auto sink = std::make_shared<RecordingSink>();
    std::size_t events_when_interrupted = 0;
    // The first encryption report cancels the job's own id and records how many reports had
    // arrived by then.
    sink->on_event = [&](const Event& event) {
        if (event.stage == ProgressStage::Encryption && events_when_interrupted == 0) {
            interrupt_task_operation("batch-7");
            events_when_interrupted = sink->events.size();
        }
    };
    auto result = process_mp4(request_for(input, out / "packages", "batch-7"), sink);
    EXPECT_EQ(result.error(), "操作被用户中断");
    // No report may follow the cancel.
    EXPECT_EQ(sink->events.size(), events_when_interrupted);
    EXPECT_EQ(test::folder_names(out.path() / "packages/clip"), (std::vector<std::string>{"readme.txt"}));

    // The job's entry is gone: a new job under the same id runs undisturbed.
    interrupt_task_operation("batch-7");
    EXPECT_TRUE(process_mp4(request_for(input, out / "packages", "batch-7"), nullptr).ok());
}

TEST(ProcessMp4, SecondJobForABusyPackageFolderIsRefused) {
    TempFolder out;
    std::string input = test::tiny_video_named(out.path(), "clip.mp4");
    std::string second_error;
    bool second_ran = false;
    auto sink = std::make_shared<RecordingSink>();
    // Only the first report starts the rival job, and join blocks the first job until the rival
    // answers, so the refusal must come at once.
    sink->on_event = [&](const Event&) {
        if (second_ran) return;
        second_ran = true;
        // The same folder spelled another way, from another thread, while this job writes it.
        std::thread second([&] {
            auto result = process_mp4(request_for(input, out / "x/../packages/", "second"), nullptr);
            second_error = result.ok() ? "succeeded" : result.error();
        });
        second.join();
    };
    auto first = process_mp4(request_for(input, out / "packages", "first"), sink);
    ASSERT_TRUE(first.ok()) << first.error();
    // The error repeats the output folder as it was given and appends the stem directly after its
    // trailing slash.
    EXPECT_EQ(second_error, "输出目录正被另一个任务使用: " + (out / "x/../packages/") + "clip");
    EXPECT_EQ(test::open_package(first.value()).error, "");

    // Once the first job has ended, the folder is free again.
    EXPECT_TRUE(process_mp4(request_for(input, out / "packages", "third"), nullptr).ok());
}

// Closing the window: jobs are cancelled, FFmpeg ends, and nothing of the job
// stays in the temporary folder or the output folder; a job that does not end
// in time is abandoned.
TEST(EndingJobs, CancelledJobsCleanUpBeforeTheProcessEnds) {
    // The threadsafe style runs the child as a fresh run of the test binary instead of a fork of
    // this threaded process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // One round ends jobs by waiting up to ten seconds, the other by abandoning them; both expect
    // the same clean outcome.
    for (bool wait_for_jobs : {true, false}) {
        TempFolder work;
        fs::create_directories(work.path() / "appdata/KELM");
        fs::create_directories(work.path() / "tmp");
        // The fake program in APPDATA's KELM folder is what the job's lookup finds once APPDATA is
        // set in the child.
        fs::copy_file(fake_ffmpeg_script, work.path() / "appdata/KELM/ffmpeg");
        // The child exits 0 only when every check passes, 3 when end_all_jobs reports that jobs
        // did not end in time, and 1 on any other failure.
        EXPECT_EXIT(
            {
                const std::string input = test::tiny_video();  // made before TMPDIR changes
                ::setenv("APPDATA", (work.path() / "appdata").c_str(), 1);
                ::setenv("TMPDIR", (work.path() / "tmp").c_str(), 1);
                ::setenv("KELM_FAKE_FFMPEG_PID_FILE", (work.path() / "pid").c_str(), 1);
                std::string error;
                auto started = std::chrono::steady_clock::now();
                std::thread job([&] {
                    ::setenv("KELM_FAKE_FFMPEG", "hangs_mid_segment", 1);
                    // The output folder must not exist afterwards, not even empty.
                    auto result = process_mp4(request_for(input, work / "out", "single"), nullptr);
                    error = result.ok() ? "succeeded" : result.error();
                });
                // Wait until FFmpeg is writing a segment.
                while (!fs::exists(work.path() / "pid") || fs::file_size(work.path() / "pid") == 0) {
                    // A non-empty pid file means the fake program has started.
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                const pid_t ffmpeg = std::stoi(test::read_file(work.path() / "pid"));
                if (wait_for_jobs) {
                    // A false answer means jobs were still running when the ten seconds ran out.
                    if (!end_all_jobs(std::chrono::seconds(10))) std::exit(3);
                } else {
                    // Abandoning still lets the job thread finish, and the same cancellation and
                    // cleanup are expected.
                    abandon_running_jobs();
                }
                job.join();
                bool quick = std::chrono::steady_clock::now() - started < std::chrono::seconds(10);
                bool cancelled = error == "操作被用户中断";
                bool clean = fs::is_empty(work.path() / "tmp") && !fs::exists(work.path() / "out");
                bool ffmpeg_gone = ::kill(ffmpeg, 0) != 0;
                fs::remove_all(work.path());  // std::exit skips the folder's destructor
                if (!quick || !cancelled || !clean || !ffmpeg_gone) {
                    // Names the failing check on stderr; the matcher's empty pattern accepts any
                    // stderr, so only the exit code decides the result.
                    std::fprintf(stderr, "quick=%d error=%s clean=%d gone=%d\n", quick, error.c_str(), clean,
                                 ffmpeg_gone);
                    std::exit(1);
                }
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace kelm
