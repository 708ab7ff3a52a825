// Operating-system services the media pipeline needs, behind one small interface.
// Each platform implements it in its own folder under platform/src/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/result.h"

namespace kelm::platform {

// File name of the FFmpeg program inside its folder; every message that names it uses this.
#ifdef _WIN32
inline constexpr std::string_view ffmpeg_executable_name = "ffmpeg.exe";
#else
inline constexpr std::string_view ffmpeg_executable_name = "ffmpeg";
#endif

using ProcessId = std::int64_t;

// "<description> (os error N)" for a system error number.
std::string system_error_text(int error_number);
// The same for the calling thread's last system error.
std::string last_system_error_text();

Result<std::string> current_folder();
Result<std::string> executable_path();
// Value of an environment variable; nothing when it is not set.
std::optional<std::string> environment_value(const char* name);

// True when the path names a regular file this user may execute.
bool is_executable_file(const std::string& path);

// Creates a new folder with a unique random name under the system's temporary
// folder, readable by this user only. Fails with the system error text.
Result<std::string> make_private_work_folder(std::string_view name_prefix);

// Hides the console window of a GUI program; nothing to do where there is none.
void hide_console();

// How a child process ended.
struct ExitStatus {
    bool signalled = false;  // ended by a signal rather than by exiting
    int code = 0;            // exit code, or the signal number when signalled

    bool success() const { return !signalled && code == 0; }
};

// "exit code: N", or "signal: N (NAME)" for a child ended by a signal.
std::string exit_status_text(const ExitStatus& status);

// Ends a process at once (SIGKILL / TerminateProcess).
Status kill_process(ProcessId id);

// A child process whose standard error is read through a pipe. Standard output
// and standard input are the null device, and it has no terminal of its own, so
// it can neither print into nor read keys from the user's terminal.
class ChildProcess {
public:
    // Starts `program` with `arguments` (not including the program itself).
    // Fails with the system error text.
    static Result<ChildProcess> start(const std::string& program,
                                      const std::vector<std::string>& arguments);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Closes the pipe; a child never waited for is killed and reaped.
    ~ChildProcess();

    ProcessId id() const { return id_; }

    // Reads what is available of the child's standard error; 0 means its end.
    Result<std::size_t> read_error_output(std::span<char> buffer);
    // Gives up reading; the child's further writes to standard error fail.
    void close_error_output();

    Status kill();

    // Waits for the child to end. `before_release` runs once the child has ended
    // but before its process id is released to the system, so whoever tracks the
    // id can drop it without racing with id reuse.
    Result<ExitStatus> wait(const std::function<void()>& before_release = {});

private:
    ChildProcess(ProcessId id, int error_pipe) : id_(id), error_pipe_(error_pipe) {}

    ProcessId id_ = -1;
    int error_pipe_ = -1;
    bool waited_ = false;
};

}  // namespace kelm::platform
