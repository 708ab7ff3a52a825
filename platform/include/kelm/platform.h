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
#include <utility>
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

// The system's temporary folder.
std::string temporary_folder();

// A private folder (this user only) with a fresh random name under `parent`,
// marked as owned by this process for as long as the object lives. The mark
// dies with the process however it ends, so a later run can tell a folder left
// by a killed run from one in use. The destructor removes the folder and all
// it holds.
class OwnedFolder {
public:
    static Result<OwnedFolder> create(const std::string& parent, std::string_view name_prefix);

    OwnedFolder(OwnedFolder&& other) noexcept;
    OwnedFolder& operator=(OwnedFolder&& other) noexcept;
    OwnedFolder(const OwnedFolder&) = delete;
    OwnedFolder& operator=(const OwnedFolder&) = delete;
    ~OwnedFolder();

    const std::string& path() const { return path_; }
    // Removes the folder now; false when something in it could not be removed.
    bool remove();

private:
    OwnedFolder(std::string path, int lock) : path_(std::move(path)), lock_(lock) {}
    std::string path_;
    int lock_ = -1;
};

// Removes the folders named `name_prefix`... under `parent` that belong to this
// user and whose owning process has ended. Returns how many were removed.
std::size_t remove_abandoned_folders(const std::string& parent, std::string_view name_prefix);

// A file being written that was created by this call under its name: never an
// existing file and never through a symbolic link.
class NewFile {
public:
    // Fails with the system error text (also when the name exists already).
    static Result<NewFile> create(const std::string& path);

    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&& other) noexcept;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile();

    // Writes all of `data`; fails with the system error text (a full disk, say).
    Status write(std::span<const std::uint8_t> data);
    Status close();

private:
    explicit NewFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The whole content of the regular file `name` directly inside `folder`. A
// pipe or device is refused instead of waited on, and so is a folder; a link is
// refused too unless `follow_link`. Fails with a short reason.
Result<std::vector<std::uint8_t>> read_regular_file(const std::string& folder, const std::string& name,
                                                    bool follow_link = false);

// Writes `data` to `path`, replacing a regular file there, readable by this
// user only; a link at `path` is refused, never followed.
Status write_private_file(const std::string& path, std::span<const std::uint8_t> data);

// Renames `from` to `to`, replacing what `to` names (a link there is replaced,
// never followed). Fails with the system error text.
Status rename_file(const std::string& from, const std::string& to);

// A named pipe made by this process, read without blocking. Opening the reading
// end is what lets a writer's open of the pipe return.
class PipeReader {
public:
    // Makes the pipe at `path` (fails when the name exists).
    static Status make(const std::string& path);
    // Opens the reading end of the pipe at `path`.
    static Result<PipeReader> open(const std::string& path);

    PipeReader(PipeReader&& other) noexcept;
    PipeReader& operator=(PipeReader&& other) noexcept;
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    ~PipeReader();

    int handle() const { return fd_; }
    // Reads what is there; 0 when nothing is (no data yet, or the writer has gone).
    Result<std::size_t> read(std::span<std::uint8_t> buffer);
    // How many bytes wait in the pipe, and how many it can hold.
    std::size_t available() const;
    std::size_t capacity() const;

private:
    explicit PipeReader(int fd) : fd_(fd) {}
    int fd_ = -1;
};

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
// it can neither print into nor read keys from the user's terminal. The child
// never outlives the thread that started it: it is killed when that ends,
// however it ends (a crash or SIGKILL included).
class ChildProcess {
public:
    // What the child's memory allocator does with large blocks it frees.
    // `Keep` suits a program that frees and allocates the same large buffers
    // over and over, as FFmpeg's HLS muxer does with every segment: the memory
    // stays with the process, instead of going back to the system and having
    // every page faulted in again. Where there is nothing to tune, it is `Return`.
    enum class FreedMemory { Return, Keep };

    // Starts `program` with `arguments` (not including the program itself).
    // Fails with the system error text.
    static Result<ChildProcess> start(const std::string& program,
                                      const std::vector<std::string>& arguments,
                                      FreedMemory freed_memory = FreedMemory::Return);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Closes the pipe; a child never waited for is killed and reaped.
    ~ChildProcess();

    ProcessId id() const { return id_; }

    // Reads what is available of the child's standard error; 0 means its end.
    // Blocks only when nothing is available.
    Result<std::size_t> read_error_output(std::span<char> buffer);
    // Gives up reading; the child's further writes to standard error fail.
    void close_error_output();

    Status kill();

    // What became ready while waiting in wait_for_activity.
    struct Activity {
        bool error_output = false;  // standard error has data or has ended
        bool pipe_data = false;     // the pipe has data
        bool pipe_closed = false;   // the pipe's writer has come and gone (data may remain)
        bool ended = false;         // the child has ended (not yet waited for)
    };
    // Waits until standard error or `pipe` (when given) has something, the child
    // ends, or `timeout_ms` passes (then nothing is set).
    Result<Activity> wait_for_activity(const PipeReader* pipe, int timeout_ms);

    // Waits for the child to end. `before_release` runs once the child has ended
    // but before its process id is released to the system, so whoever tracks the
    // id can drop it without racing with id reuse.
    Result<ExitStatus> wait(const std::function<void()>& before_release = {});

private:
    ChildProcess(ProcessId id, int error_pipe, int exit_handle)
        : id_(id), error_pipe_(error_pipe), exit_handle_(exit_handle) {}

    ProcessId id_ = -1;
    int error_pipe_ = -1;
    int exit_handle_ = -1;  // readable once the child has ended
    bool waited_ = false;
};

}  // namespace kelm::platform
