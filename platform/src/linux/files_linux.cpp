// Linux files and folders for the job: owned work folders marked by a lock held
// for the owner's life, files created only under fresh names, named pipes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "kelm/platform.h"

namespace kelm::platform {
namespace {

namespace fs = std::filesystem;

// Caps how many fresh folders `create` may lose to a concurrent sweep; after eight such losses it
// gives up with EEXIST.
constexpr int kMaxCreateAttempts = 8;
// 1 MiB, the pipe size `PipeReader::open` asks of the kernel.
constexpr int kPipeBytes = 1 << 20;

// Takes the descriptor by reference and leaves it at -1, so a second call, or a destructor after
// an explicit close, never closes the same number twice.
void close_quietly(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// `write` may take only part of the span, so the loop moves past what was written and repeats
// after a signal interruption; the call ends only when the whole span is written or a real error
// occurs. An empty span writes nothing and succeeds.
Status write_all(int fd, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        ssize_t count = ::write(fd, data.data(), data.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            return fail(last_system_error_text());
        }
        data = data.subspan(static_cast<std::size_t>(count));
    }
    return {};
}

bool remove_tree(const std::string& path) {
    std::error_code error;
    // The error_code overload never throws, and a path that does not exist is not an error, so
    // removing an already missing tree reports true.
    fs::remove_all(fs::path(path), error);
    return !error;
}

}  // namespace

std::string temporary_folder() {
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    // `temp_directory_path` fails when its candidate (for example TMPDIR) is not an existing
    // folder; /tmp is used then.
    if (error || base.empty()) return "/tmp";
    return base.string();
}

Result<OwnedFolder> OwnedFolder::create(const std::string& parent, std::string_view name_prefix) {
    for (int attempt = 0; attempt < kMaxCreateAttempts; ++attempt) {
        // mkdtemp replaces the six X's with random characters, so a prefix "job-" under "/tmp"
        // yields a name like "/tmp/job-" plus six characters.
        std::string pattern = (fs::path(parent) / std::string(name_prefix)).string() + "XXXXXX";
        // mkdtemp makes the folder with mode 0700.
        if (::mkdtemp(pattern.data()) == nullptr) return fail(last_system_error_text());
        // The descriptor is both the handle for the lock and proof that we opened the folder
        // itself: O_NOFOLLOW refuses a symbolic link put in its place.
        int lock = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // A sweeping run may have taken the new folder for an abandoned one in the
        // moment before the lock: then it is gone, and we make another.
        if (lock < 0 && errno == ENOENT) continue;
        if (lock < 0) return fail(last_system_error_text());
        // The lock is the owner's mark; the kernel drops it when the process ends.
        while (::flock(lock, LOCK_EX) != 0) {
            // A folder left without its mark could be swept at any time, so on any failure other
            // than an interruption it is closed and removed before the error returns.
            if (errno != EINTR) {
                int error = errno;
                ::close(lock);
                remove_tree(pattern);
                return fail(system_error_text(error));
            }
        }
        // Likewise when the sweep came between the open and the lock.
        struct stat info {};
        // A link count of zero means the folder was removed after our open; the loop then tries a
        // new name. On success the object owns both the path and the locked descriptor.
        if (::fstat(lock, &info) == 0 && info.st_nlink > 0) return OwnedFolder(std::move(pattern), lock);
        ::close(lock);
    }
    return fail(system_error_text(EEXIST));
}

// The moved-from object is left with an empty path and no descriptor, so its destructor removes
// nothing.
OwnedFolder::OwnedFolder(OwnedFolder&& other) noexcept
    : path_(std::move(other.path_)), lock_(std::exchange(other.lock_, -1)) {
    other.path_.clear();
}

OwnedFolder& OwnedFolder::operator=(OwnedFolder&& other) noexcept {
    if (this != &other) {
        // The folder this object owned is deleted before it takes over the other one.
        remove();
        path_ = std::move(other.path_);
        other.path_.clear();
        lock_ = std::exchange(other.lock_, -1);
    }
    return *this;
}

OwnedFolder::~OwnedFolder() { remove(); }

// The tree is removed while the lock is still held, so a sweep never sees our folder unlocked with
// content in it. Returns true when there was no folder.
bool OwnedFolder::remove() {
    bool removed = true;
    if (!path_.empty()) removed = remove_tree(path_);
    path_.clear();
    close_quietly(lock_);
    return removed;
}

// Returns how many folders were removed; a parent that cannot be opened gives 0.
std::size_t remove_abandoned_folders(const std::string& parent, std::string_view name_prefix) {
    std::size_t removed = 0;
    DIR* folder = ::opendir(parent.c_str());
    if (folder == nullptr) return 0;
    const uid_t me = ::getuid();
    while (dirent* entry = ::readdir(folder)) {
        std::string_view name(entry->d_name);
        // The bare prefix is skipped: mkdtemp always appends six characters, so only longer names
        // can come from `OwnedFolder::create`.
        if (!name.starts_with(name_prefix) || name.size() == name_prefix.size()) continue;
        const std::string path = (fs::path(parent) / std::string(name)).string();
        // Plain files and symbolic links fail to open here and are passed over.
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info {};
        // Only our own folders, and only when no live process holds the mark.
        if (::fstat(fd, &info) == 0 && info.st_uid == me && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // The non-blocking lock succeeded, so no live owner holds it; our lock stays held
            // while the tree goes, which makes a second sweep skip it.
            if (remove_tree(path)) ++removed;
        }
        ::close(fd);
    }
    ::closedir(folder);
    return removed;
}

Result<NewFile> NewFile::create(const std::string& path) {
    // O_EXCL with O_CREAT refuses any existing name, a symbolic link included.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fail(last_system_error_text());
    return NewFile(fd);
}

NewFile::NewFile(NewFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
    if (this != &other) {
        close_quietly(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

NewFile::~NewFile() { close_quietly(fd_); }

Status NewFile::write(std::span<const std::uint8_t> data) {
    if (fd_ < 0) return fail(system_error_text(EBADF));
    return write_all(fd_, data);
}

// fd_ is cleared before close, so even a failed close leaves the object closed and a second call
// returns EBADF; an interrupted close counts as success.
Status NewFile::close() {
    if (fd_ < 0) return fail(system_error_text(EBADF));
    int fd = std::exchange(fd_, -1);
    // A delayed write error (a full disk on some file systems) shows here.
    if (::close(fd) != 0 && errno != EINTR) return fail(last_system_error_text());
    return {};
}

Result<std::vector<std::uint8_t>> read_regular_file(const std::string& folder, const std::string& name,
                                                    bool follow_link) {
    // The name is resolved relative to this opened folder.
    int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) return fail(last_system_error_text());
    // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO; fstat then
    // rejects it as not a regular file.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
    int fd = ::openat(folder_fd, name.c_str(), flags);
    int open_error = errno;
    ::close(folder_fd);
    if (fd < 0) {
        // With O_NOFOLLOW, ELOOP means the last component is a symbolic link, which gets its own
        // message instead of the system text.
        if (open_error == ELOOP && !follow_link) return fail("是符号链接，不是普通文件");
        return fail(system_error_text(open_error));
    }
    struct stat info {};
    // If fstat itself fails, `info` stays zeroed, so the entry is not taken for a folder and the
    // generic message is used.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        bool folder_entry = S_ISDIR(info.st_mode);
        ::close(fd);
        return fail(folder_entry ? "是文件夹，不是普通文件" : "不是普通文件");
    }
    // st_size is only a first guess: whenever the buffer is full it grows by 64 KiB, so a file
    // that grows, or reports size 0, is still read to its end. A 10-byte file fills the buffer,
    // grows to 65546, the next read returns 0, and the final resize trims back to 10.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) bytes.resize(bytes.size() + 65536);
        const ssize_t got = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            int read_error = errno;
            ::close(fd);
            return fail(system_error_text(read_error));
        }
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    ::close(fd);
    bytes.resize(used);
    return bytes;
}

Status write_private_file(const std::string& path, std::span<const std::uint8_t> data) {
    // Mode 0600 applies only when the file is created; an existing file is truncated and keeps its
    // mode. A symbolic link as the last component is refused.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(last_system_error_text());
    auto written = write_all(fd, data);
    // A close error is reported only when all writes succeeded; otherwise the write error is the
    // one returned.
    if (::close(fd) != 0 && written.ok() && errno != EINTR) return fail(last_system_error_text());
    return written;
}

Status rename_file(const std::string& from, const std::string& to) {
    // rename replaces an existing target and fails when the two paths are on different file
    // systems.
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(last_system_error_text());
    return {};
}

Status PipeReader::make(const std::string& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) return fail(last_system_error_text());
    return {};
}

Result<PipeReader> PipeReader::open(const std::string& path) {
    // O_NONBLOCK makes the open return at once even while no writer has opened the FIFO.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(last_system_error_text());
    struct stat info {};
    // Something other than a FIFO may stand at the path by now; only a FIFO is accepted.
    if (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) {
        ::close(fd);
        return fail(system_error_text(EINVAL));
    }
    // A larger pipe lets the writer run further ahead between our reads: fewer
    // wake-ups for both. The system's limit may refuse it; the default works too.
    (void)::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
    return PipeReader(fd);
}

PipeReader::PipeReader(PipeReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
    if (this != &other) {
        close_quietly(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

PipeReader::~PipeReader() { close_quietly(fd_); }

std::size_t PipeReader::capacity() const {
    int size = ::fcntl(fd_, F_GETPIPE_SZ);
    // 4096 is used when the size cannot be queried.
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

std::size_t PipeReader::available() const {
    int count = 0;
    // FIONREAD gives the bytes waiting in the pipe; any failure counts as none.
    if (::ioctl(fd_, FIONREAD, &count) != 0 || count < 0) return 0;
    return static_cast<std::size_t>(count);
}

Result<std::size_t> PipeReader::read(std::span<std::uint8_t> buffer) {
    for (;;) {
        ssize_t count = ::read(fd_, buffer.data(), buffer.size());
        if (count >= 0) return static_cast<std::size_t>(count);
        // An empty pipe with a writer returns 0 here, and so does an empty pipe with no writer
        // left; callers tell end of data apart through `wait_for_activity`'s pipe_closed.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
        if (errno != EINTR) return fail(last_system_error_text());
    }
}

}  // namespace kelm::platform
