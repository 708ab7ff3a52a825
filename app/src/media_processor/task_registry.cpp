// The task flag registry and the interruption commands.
#include "task_registry.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <set>
#include <system_error>
#include <vector>

#include "kelm/platform.h"
#include "media_processor.h"

namespace kelm {
namespace {

namespace fs = std::filesystem;

// The single mutex guards every other field. `flags` is a multimap so that jobs sharing a task id
// each keep their own entry. Nothing here clears `abandoned` once it is set, so from then on new
// flags start set and new children are killed.
struct Registry {
    std::mutex mutex;
    std::condition_variable jobs_ended;  // signalled (under `mutex`) when a flag goes
    std::multimap<std::string, InterruptFlag> flags;
    std::set<std::string> busy_folders;
    std::set<platform::ProcessId> children;
    std::set<std::string> work_folders;
    bool abandoned = false;
};

// A function-local static, so it is built on first use, and the language makes that first build
// thread-safe.
Registry& registry() {
    static Registry instance;
    return instance;
}

// One folder reached by two spellings (relative, "..", a symbolic link) is still one.
std::string folder_key(const std::string& folder) {
    std::error_code error;
    // weakly_canonical resolves links and ".." for the part of the path that exists. If either
    // step fails, the key falls back to the absolute path, normalised by its text only.
    fs::path key = fs::weakly_canonical(fs::absolute(fs::path(folder), error), error);
    if (error) key = fs::absolute(fs::path(folder), error).lexically_normal();
    // Drops a trailing separator: for "/out/a/" the filename is empty and the key becomes
    // "/out/a", the same key as "/out/a". A root such as "/" is left alone.
    if (!key.has_filename() && key.has_parent_path() && key != key.root_path()) {
        key = key.parent_path();
    }
    return key.string();
}

void warn_kill_failure(const Status& killed) {
    if (!killed.ok()) {
        std::fprintf(stderr, "警告：尝试终止FFmpeg进程时出错: %s\n", killed.error().c_str());
    }
}

class RegistryWatch final : public JobResourceWatch {
public:
    void child_started(platform::ProcessId id) override {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        // Quitting already: a child started now would outlive the process.
        if (r.abandoned) {
            warn_kill_failure(platform::kill_process(id));
            return;
        }
        // Recorded so that abandon_running_jobs can kill it. child_ended removes it again under
        // the same lock.
        r.children.insert(id);
    }
    void child_ended(platform::ProcessId id) override {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.children.erase(id);
    }
    void work_folder_created(const std::string& path) override {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.work_folders.insert(path);
    }
    void work_folder_removed(const std::string& path) override {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.work_folders.erase(path);
    }
};

}  // namespace

InterruptFlag register_task_flag(const std::string& task_id) {
    // The flag is made outside the lock. Each call makes a new flag, even for a repeated id, so
    // unregistering can match its entry by pointer.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Once the process is quitting, a new job is cancelled from the start.
    if (r.abandoned) flag->store(true);
    r.flags.emplace(task_id, flag);
    return flag;
}

void unregister_task_flag(const std::string& task_id, const InterruptFlag& flag) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto [first, last] = r.flags.equal_range(task_id);
    // Only the entry holding this exact pointer is removed; other jobs under the same id keep
    // theirs.
    for (auto at = first; at != last; ++at) {
        if (at->second == flag) {
            r.flags.erase(at);
            break;
        }
    }
    // Notifies even when nothing matched, so end_all_jobs checks again whether the map is now
    // empty.
    r.jobs_ended.notify_all();
}

AcceptedJob::AcceptedJob(const std::string& task_id)
    : task_id_(task_id), flag_(register_task_flag(task_id)) {}

AcceptedJob::AcceptedJob(AcceptedJob&& other) noexcept
    : task_id_(std::move(other.task_id_)), flag_(std::move(other.flag_)) {
    // Leaves the moved-from object without a flag, so only the new owner unregisters in its
    // destructor.
    other.flag_.reset();
}

AcceptedJob::~AcceptedJob() {
    if (flag_) unregister_task_flag(task_id_, flag_);
}

bool end_all_jobs(std::chrono::milliseconds timeout) {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    // Set before the wait, so a job accepted while waiting starts interrupted. wait_for releases
    // the lock while it waits and returns the predicate's value when time runs out, so false means
    // some jobs are still registered.
    r.abandoned = true;
    for (auto& [task_id, flag] : r.flags) flag->store(true);
    return r.jobs_ended.wait_for(lock, timeout, [&r] { return r.flags.empty(); });
}

Status claim_package_folder(const std::string& folder) {
    std::string key = folder_key(folder);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // insert reports false when the key is already present, which means another job holds the
    // folder. Two spellings that resolve to one folder share one key.
    if (!r.busy_folders.insert(key).second) return fail("输出目录正被另一个任务使用: " + folder);
    return {};
}

void release_package_folder(const std::string& folder) {
    std::string key = folder_key(folder);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.busy_folders.erase(key);
}

JobResourceWatch& running_job_resources() {
    static RegistryWatch watch;
    return watch;
}

void interrupt_operation() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Also reaches jobs still waiting for a worker, because their flags are registered from
    // acceptance.
    for (auto& [task_id, flag] : r.flags) flag->store(true);
}

void interrupt_task_operation(const std::string& task_id) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto [first, last] = r.flags.equal_range(task_id);
    for (auto at = first; at != last; ++at) at->second->store(true);
}

void reset_operation() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Clears only the flags registered now. `abandoned` is untouched, so once quitting, flags
    // registered later still start set.
    for (auto& [task_id, flag] : r.flags) flag->store(false);
}

void abandon_running_jobs() {
    std::vector<std::string> work_folders;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.abandoned = true;
        for (auto& [task_id, flag] : r.flags) flag->store(true);
        // Killed under the lock: a child's id is released only after child_ended,
        // which takes this lock, so no id here can belong to another process yet.
        for (platform::ProcessId id : r.children) warn_kill_failure(platform::kill_process(id));
        // The list is copied so that the lock is released before the disk work.
        work_folders.assign(r.work_folders.begin(), r.work_folders.end());
    }
    for (const auto& folder : work_folders) {
        std::error_code ignored;
        // Removal errors are ignored, so one folder that cannot be removed does not stop the
        // others.
        fs::remove_all(fs::path(folder), ignored);
    }
}

}  // namespace kelm
