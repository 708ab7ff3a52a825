// Linux child processes: posix_spawn with standard error on a pipe.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "kelm/platform.h"

extern char** environ;

namespace kelm::platform {
namespace {

// Closes a descriptor on every way out of `start`.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

class SpawnSettings {
public:
    SpawnSettings() {
        actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
        attributes_ok_ = ::posix_spawnattr_init(&attributes_) == 0;
    }
    ~SpawnSettings() {
        if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
        if (attributes_ok_) ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    bool ready() const { return actions_ok_ && attributes_ok_; }
    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attributes() { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
    bool actions_ok_ = false;
    bool attributes_ok_ = false;
};

int configure(SpawnSettings& settings, int error_pipe_write) {
    if (!settings.ready()) return ENOMEM;
    int rc = ::posix_spawn_file_actions_addopen(settings.actions(), STDIN_FILENO, "/dev/null",
                                                O_RDONLY, 0);
    if (rc == 0) {
        rc = ::posix_spawn_file_actions_addopen(settings.actions(), STDOUT_FILENO, "/dev/null",
                                                O_WRONLY, 0);
    }
    // dup2 clears close-on-exec on the target, so only fd 2 reaches the child.
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(settings.actions(), error_pipe_write,
                                                         STDERR_FILENO);
    if (rc != 0) return rc;

    // A session of its own: no controlling terminal, and the terminal's Ctrl-C
    // reaches only us; we decide what happens to the child.
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    for (int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
        sigaddset(&default_signals, signal_number);
    }
    rc = ::posix_spawnattr_setflags(settings.attributes(),
                                    POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(settings.attributes(), &no_signals);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(settings.attributes(), &default_signals);
    return rc;
}

std::string signal_name(int signal_number) {
    const char* abbreviation = ::sigabbrev_np(signal_number);
    if (abbreviation == nullptr) return "unknown";
    return std::string("SIG") + abbreviation;
}

}  // namespace

std::string exit_status_text(const ExitStatus& status) {
    if (status.signalled) {
        return "signal: " + std::to_string(status.code) + " (" + signal_name(status.code) + ")";
    }
    return "exit code: " + std::to_string(status.code);
}

Status kill_process(ProcessId id) {
    if (id <= 0) return fail(system_error_text(ESRCH));
    if (::kill(static_cast<pid_t>(id), SIGKILL) != 0) return fail(last_system_error_text());
    return {};
}

Result<ChildProcess> ChildProcess::start(const std::string& program,
                                         const std::vector<std::string>& arguments) {
    int pipe_ends[2];
    // Close-on-exec, so that children of jobs running side by side never hold
    // each other's pipes open.
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return fail(last_system_error_text());
    FdGuard read_end(pipe_ends[0]);
    FdGuard write_end(pipe_ends[1]);

    SpawnSettings settings;
    int rc = configure(settings, pipe_ends[1]);
    if (rc != 0) return fail(system_error_text(rc));

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    rc = ::posix_spawn(&pid, program.c_str(), settings.actions(), settings.attributes(),
                       argv.data(), environ);
    if (rc != 0) return fail(system_error_text(rc));
    return ChildProcess(pid, read_end.release());
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : id_(std::exchange(other.id_, -1)),
      error_pipe_(std::exchange(other.error_pipe_, -1)),
      waited_(std::exchange(other.waited_, true)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        this->~ChildProcess();
        id_ = std::exchange(other.id_, -1);
        error_pipe_ = std::exchange(other.error_pipe_, -1);
        waited_ = std::exchange(other.waited_, true);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    close_error_output();
    if (!waited_ && id_ > 0) {
        // Never leave a zombie or a stray FFmpeg behind.
        ::kill(static_cast<pid_t>(id_), SIGKILL);
        int status = 0;
        while (::waitpid(static_cast<pid_t>(id_), &status, 0) < 0 && errno == EINTR) {
        }
    }
}

Result<std::size_t> ChildProcess::read_error_output(std::span<char> buffer) {
    if (error_pipe_ < 0) return std::size_t{0};
    for (;;) {
        ssize_t count = ::read(error_pipe_, buffer.data(), buffer.size());
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) return fail(last_system_error_text());
    }
}

void ChildProcess::close_error_output() {
    if (error_pipe_ >= 0) {
        ::close(error_pipe_);
        error_pipe_ = -1;
    }
}

Status ChildProcess::kill() {
    if (waited_) return fail(system_error_text(ESRCH));
    return kill_process(id_);
}

Result<ExitStatus> ChildProcess::wait(const std::function<void()>& before_release) {
    if (waited_) return fail(system_error_text(ECHILD));
    pid_t pid = static_cast<pid_t>(id_);
    // Wait without reaping first: the id stays ours until waitpid below.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) return fail(last_system_error_text());
    }
    if (before_release) before_release();
    int raw_status = 0;
    while (::waitpid(pid, &raw_status, 0) < 0) {
        if (errno != EINTR) return fail(last_system_error_text());
    }
    waited_ = true;
    ExitStatus status;
    if (WIFSIGNALED(raw_status)) {
        status.signalled = true;
        status.code = WTERMSIG(raw_status);
    } else {
        status.code = WEXITSTATUS(raw_status);
    }
    return status;
}

}  // namespace kelm::platform
