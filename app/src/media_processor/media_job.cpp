// process_mp4: one MP4 in, one protected package out.
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch_cryptor.h"
#include "kelm/platform.h"
#include "media_job.h"
#include "media_processor.h"
#include "package_writer.h"
#include "task_registry.h"

#ifndef KELM_FFMPEG_FALLBACK_DIR
#define KELM_FFMPEG_FALLBACK_DIR "/usr/bin"
#endif

namespace kelm {
namespace {

namespace fs = std::filesystem;

std::string join_path(const std::string& folder, std::string_view name) {
    return (fs::path(folder) / fs::path(std::string(name))).string();
}

bool holds_ffmpeg(const std::string& folder) {
    // Only a runnable program counts: a source checkout named "ffmpeg" must not
    // stop the search.
    return platform::is_executable_file(join_path(folder, platform::ffmpeg_executable_name));
}

// Runs `action` when the scope ends, on every way out.
template <class Action>
class ScopeExit {
public:
    explicit ScopeExit(Action action) : action_(std::move(action)) {}
    ~ScopeExit() { action_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    Action action_;
};

ProgressCallback make_job_callback(std::shared_ptr<ProgressSink> sink, std::string task_id,
                                   InterruptFlag interrupt) {
    return make_progress_callback([sink = std::move(sink), task_id = std::move(task_id),
                                   interrupt = std::move(interrupt)](ProgressStage stage,
                                                                     double progress) {
        // Once a job is interrupted, no more progress is sent for it.
        if (interrupt->load() || !sink) return;
        auto sent = sink->send_progress(task_id, stage, progress);
        if (!sent.ok()) std::fprintf(stderr, "发送进度事件失败: %s\n", sent.error().c_str());
    });
}

}  // namespace

Result<std::string> find_ffmpeg_dir() {
    // The current folder is not searched: whatever folder the user starts from
    // could hold a program named like FFmpeg.
    std::vector<std::string> candidates;
    auto executable = platform::executable_path();
    if (executable.ok()) {
        fs::path folder = fs::path(executable.value()).parent_path();
        if (!folder.empty()) {
            candidates.push_back(folder.string());
            candidates.push_back((folder / "resources").string());
        }
    }
    auto app_data = platform::environment_value("APPDATA");
    if (app_data && !app_data->empty() && is_valid_utf8(*app_data)) {
        candidates.push_back(join_path(*app_data, "KELM"));
    }
    candidates.emplace_back(KELM_FFMPEG_FALLBACK_DIR);

    for (const auto& folder : candidates) {
        if (holds_ffmpeg(folder)) return folder;
    }
    // Later checks report the missing program under the first folder searched.
    return candidates.front();
}

Status check_job_request(const std::string& mp4_file, const std::string& control_json) {
    // The checks that need no FFmpeg come first: a refused name or control JSON
    // (one nested without end, say) never starts it.
    if (auto name = check_package_name(mp4_file); !name.ok()) return name;
    auto parsed = parse_json_text(control_json);
    if (!parsed.ok()) return prefixed("解析控制JSON失败: ", parsed.error());
    auto ffmpeg_dir = find_ffmpeg_dir();
    if (!ffmpeg_dir.ok()) return prefixed("获取ffmpeg目录失败: ", ffmpeg_dir.error());
    // Whether FFmpeg can read the input is learnt from the slicing run itself,
    // which reports its duration first: a separate probe would start FFmpeg
    // twice per job.
    const std::string ffmpeg_path = join_path(ffmpeg_dir.value(), platform::ffmpeg_executable_name);
    std::error_code error;
    if (!fs::exists(fs::path(ffmpeg_path), error)) return fail("获取视频时长失败: FFmpeg不存在: " + ffmpeg_path);
    if (!fs::exists(fs::path(mp4_file), error)) return fail("获取视频时长失败: 输入视频不存在: " + mp4_file);
    return {};
}

Result<std::string> run_media_job(const std::string& ffmpeg_dir, const std::string& mp4_file,
                                  const std::string& package_dir, std::uint32_t segment_duration,
                                  const std::string& control_json, const InterruptFlag& interrupt,
                                  const ProgressCallback& progress, JobResourceWatch* watch) {
    std::error_code error;
    if (!fs::exists(fs::path(join_path(ffmpeg_dir, platform::ffmpeg_executable_name)), error)) {
        return fail(std::string(platform::ffmpeg_executable_name) +
                    " 未找到，请确保它位于应用程序目录中");
    }
    if (!fs::exists(fs::path(mp4_file), error)) return fail("输入文件不存在: " + mp4_file);
    // The package step makes the package folder and, on every way out but
    // success, leaves the folder as it found it.
    return build_protected_package(ffmpeg_dir, mp4_file, package_dir, segment_duration,
                                   control_json, interrupt, progress, watch);
}

Result<std::string> process_mp4(const JobRequest& request, std::shared_ptr<ProgressSink> sink) {
    return process_mp4(request, std::move(sink), AcceptedJob(request.task_id));
}

Result<std::string> process_mp4(const JobRequest& request, std::shared_ptr<ProgressSink> sink,
                                AcceptedJob accepted) {
    const InterruptFlag& interrupt = accepted.flag();
    const Error interrupted = fail("操作被用户中断");
    // Cancelled while waiting for a worker: nothing has been done yet.
    if (interrupt->load()) return interrupted;
    auto checked = check_job_request(request.mp4_file, request.control_json);
    if (interrupt->load()) return interrupted;
    if (!checked.ok()) return checked.take_error();

    auto ffmpeg_dir = find_ffmpeg_dir();
    if (!ffmpeg_dir.ok()) return prefixed("获取ffmpeg目录失败: ", ffmpeg_dir.error());

    auto stem = file_stem(request.mp4_file);
    if (!stem) return fail("无法获取输入文件名");
    if (!is_valid_utf8(*stem)) return fail("文件名包含无效字符");
    const std::string package_dir = join_path(request.output_dir, *stem);

    // Two jobs writing one package folder would seal its files under two root nonces.
    auto claimed = claim_package_folder(package_dir);
    if (!claimed.ok()) return claimed.take_error();
    ScopeExit release([&package_dir] { release_package_folder(package_dir); });

    ProgressCallback progress = make_job_callback(std::move(sink), request.task_id, interrupt);
    return run_media_job(ffmpeg_dir.value(), request.mp4_file, package_dir,
                         request.segment_duration, request.control_json, interrupt, progress,
                         &running_job_resources());
}

}  // namespace kelm
