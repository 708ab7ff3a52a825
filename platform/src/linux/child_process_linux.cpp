// Linux child processes: fork and exec with standard error on a pipe, tied to
// the life of the thread that starts them.
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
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
    FdGuard& operator=(FdGuard&& other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    FdGuard(FdGuard&& other) : fd_(std::exchange(other.fd_, -1)) {}
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Signals whose handling a child must not inherit from us.
constexpr int kResetSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD};

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void become_child(const char* program, char* const* argv, char* const* envp,
                               int error_pipe_write, int status_pipe_write, pid_t parent) {
    // Killed when the thread that started us ends, however it ends; and if the
    // parent is gone already, nobody would ever reap us.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) _exit(127);
    // A session of its own: no controlling terminal, and the terminal's Ctrl-C
    // reaches only us; we decide what happens to the child.
    ::setsid();
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int signal_number : kResetSignals) ::sigaction(signal_number, &default_action, nullptr);

    int null_in = ::open("/dev/null", O_RDONLY);
    int null_out = ::open("/dev/null", O_WRONLY);
    bool ready = null_in >= 0 && null_out >= 0 && ::dup2(null_in, STDIN_FILENO) >= 0 &&
                 ::dup2(null_out, STDOUT_FILENO) >= 0 &&
                 // dup2 clears close-on-exec on the target, so only fd 2 reaches the child.
                 ::dup2(error_pipe_write, STDERR_FILENO) >= 0;
    if (ready) {
        sigset_t no_signals;
        sigemptyset(&no_signals);
        ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
        ::execve(program, argv, envp);
    }
    int error = errno;
    ssize_t ignored = ::write(status_pipe_write, &error, sizeof error);
    (void)ignored;
    _exit(127);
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

namespace {

// glibc's allocator settings that keep freed memory in the process: large
// blocks come from the heap rather than from mappings of their own, and free
// memory at the heap's top goes back to the system only beyond 256 MiB.
constexpr std::string_view kKeepFreedMemoryTunables =
    "glibc.malloc.mmap_max=0:glibc.malloc.trim_threshold=268435456";
constexpr std::string_view kTunablesName = "GLIBC_TUNABLES=";

// Our environment, with the settings for `freed_memory` added. Settings the
// user made come after ours, so they still win.
std::vector<std::string> child_environment(ChildProcess::FreedMemory freed_memory) {
    std::vector<std::string> entries;
    std::string tunables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        if (freed_memory == ChildProcess::FreedMemory::Keep && text.starts_with(kTunablesName)) {
            tunables = text.substr(kTunablesName.size());
        } else {
            entries.emplace_back(text);
        }
    }
    if (freed_memory == ChildProcess::FreedMemory::Keep) {
        std::string value(kKeepFreedMemoryTunables);
        if (!tunables.empty()) value += ":" + tunables;
        entries.push_back(std::string(kTunablesName) + value);
    }
    return entries;
}

}  // namespace

Result<ChildProcess> ChildProcess::start(const std::string& program,
                                         const std::vector<std::string>& arguments,
                                         FreedMemory freed_memory) {
    int pipe_ends[2];
    // Close-on-exec, so that children of jobs running side by side never hold
    // each other's pipes open.
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return fail(last_system_error_text());
    FdGuard read_end(pipe_ends[0]);
    FdGuard write_end(pipe_ends[1]);
    // Tells the parent why exec failed; closed by a successful exec.
    int status_ends[2];
    if (::pipe2(status_ends, O_CLOEXEC) != 0) return fail(last_system_error_text());
    FdGuard status_read(status_ends[0]);
    FdGuard status_write(status_ends[1]);

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // Built before fork: the child may not allocate.
    std::vector<std::string> environment = child_environment(freed_memory);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // No handler of ours may run in the child before it has reset them.
    sigset_t all_signals;
    sigset_t previous;
    sigfillset(&all_signals);
    ::pthread_sigmask(SIG_SETMASK, &all_signals, &previous);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) become_child(program.c_str(), argv.data(), envp.data(), pipe_ends[1], status_ends[1], parent);
    int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return fail(system_error_text(fork_error));

    write_end = FdGuard(-1);
    ::close(status_write.release());
    int exec_error = 0;
    ssize_t count = 0;
    do {
        count = ::read(status_read.get(), &exec_error, sizeof exec_error);
    } while (count < 0 && errno == EINTR);
    if (count > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail(system_error_text(exec_error != 0 ? exec_error : ECHILD));
    }
    // Readable when the child ends, so one poll can wait for output and exit.
    int exit_handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (exit_handle >= 0) ::fcntl(exit_handle, F_SETFD, FD_CLOEXEC);
    return ChildProcess(pid, read_end.release(), exit_handle);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : id_(std::exchange(other.id_, -1)),
      error_pipe_(std::exchange(other.error_pipe_, -1)),
      exit_handle_(std::exchange(other.exit_handle_, -1)),
      waited_(std::exchange(other.waited_, true)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        this->~ChildProcess();
        id_ = std::exchange(other.id_, -1);
        error_pipe_ = std::exchange(other.error_pipe_, -1);
        exit_handle_ = std::exchange(other.exit_handle_, -1);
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
    if (exit_handle_ >= 0) ::close(exit_handle_);
    exit_handle_ = -1;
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

Result<ChildProcess::Activity> ChildProcess::wait_for_activity(const PipeReader* pipe,
                                                              int timeout_ms) {
    Activity activity;
    if (waited_) {
        activity.ended = true;
        return activity;
    }
    // Without an exit handle (an old kernel), look at the child now and then.
    if (exit_handle_ < 0 && (timeout_ms < 0 || timeout_ms > 50)) timeout_ms = 50;
    pollfd fds[3];
    nfds_t count = 0;
    int error_index = -1, pipe_index = -1, exit_index = -1;
    if (error_pipe_ >= 0) {
        error_index = static_cast<int>(count);
        fds[count++] = pollfd{error_pipe_, POLLIN, 0};
    }
    if (pipe != nullptr && pipe->handle() >= 0) {
        pipe_index = static_cast<int>(count);
        fds[count++] = pollfd{pipe->handle(), POLLIN, 0};
    }
    if (exit_handle_ >= 0) {
        exit_index = static_cast<int>(count);
        fds[count++] = pollfd{exit_handle_, POLLIN, 0};
    }
    int ready = ::poll(fds, count, timeout_ms);
    if (ready < 0) {
        if (errno == EINTR) return activity;
        return fail(last_system_error_text());
    }
    if (error_index >= 0 && fds[error_index].revents != 0) activity.error_output = true;
    if (pipe_index >= 0) {
        short events = fds[pipe_index].revents;
        activity.pipe_data = (events & POLLIN) != 0;
        activity.pipe_closed = (events & (POLLHUP | POLLERR)) != 0;
    }
    if (exit_index >= 0 && fds[exit_index].revents != 0) activity.ended = true;
    if (exit_handle_ < 0) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(id_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid != 0) {
            activity.ended = true;
        }
    }
    return activity;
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
