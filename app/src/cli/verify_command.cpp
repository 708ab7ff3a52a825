// `kelm-cli verify`: reads a package back as a player would and checks every seal.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>

#include "commands.h"
#include "kelm/platform.h"
#include "modules/ciphers.h"
#include "package_reader.h"

namespace kelm::cli {
namespace {

namespace fs = std::filesystem;

// Closes a descriptor when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string errno_text() { return platform::system_error_text(errno); }

// Reads a whole regular file from an open descriptor. Opened without blocking, so
// a FIFO or device is refused instead of waited on; a folder is refused too.
Result<Bytes> read_regular_file(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail(errno_text());
    if (!S_ISREG(info.st_mode)) return fail(S_ISDIR(info.st_mode) ? "是文件夹，不是普通文件" : "不是普通文件");
    Bytes bytes(static_cast<std::size_t>(info.st_size));
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) bytes.resize(bytes.size() + 65536);
        const ssize_t got = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text());
        }
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    bytes.resize(used);
    return bytes;
}

// Package folder's segment, read only if the entry is a regular file there: no link
// is followed.
Result<Bytes> read_segment(int folder_fd, const std::string& entry) {
    Descriptor file(::openat(folder_fd, entry.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ELOOP) return fail("是符号链接，不是普通文件");
        return fail(errno_text());
    }
    return read_regular_file(file.get());
}

// Writes a decrypted segment; an existing link of that name is not followed.
Status write_plain_file(const fs::path& path, const Bytes& bytes) {
    Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) return fail("写入失败 " + path.string() + ": " + errno_text());
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(file.get(), bytes.data() + done, bytes.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return fail("写入失败 " + path.string() + ": " + errno_text());
        }
        done += static_cast<std::size_t>(wrote);
    }
    return {};
}

struct VerifyOptions {
    std::string playlist;
    std::string decrypt_to;
};

Status verify_package(const VerifyOptions& options, std::ostream& out) {
    const fs::path playlist_path(options.playlist);
    Descriptor playlist_file(::open(playlist_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (playlist_file.get() < 0) return fail("读取播放列表失败: 无法打开 " + playlist_path.string() + ": " + errno_text());
    auto playlist = read_regular_file(playlist_file.get());
    if (!playlist) return fail("读取播放列表失败: " + playlist_path.string() + " " + playlist.error());
    const std::string_view text(reinterpret_cast<const char*>(playlist->data()), playlist->size());

    const fs::path folder = playlist_path.has_parent_path() ? playlist_path.parent_path() : fs::path(".");
    Descriptor folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder_fd.get() < 0) return fail("无法打开包目录 " + folder.string() + ": " + errno_text());

    PackageReading reading;
    reading.read_segment = [&](const std::string& entry) { return read_segment(folder_fd.get(), entry); };
    reading.on_config = [&](std::string_view config) { out << config << '\n'; };
    reading.on_segment = [&](const std::string& entry, const Bytes& plain) -> Status {
        if (!options.decrypt_to.empty()) {
            if (auto written = write_plain_file(fs::path(options.decrypt_to) / entry, plain); !written) return written;
        }
        out << entry << ' ' << plain.size() << " bytes OK\n";
        return {};
    };
    if (Status read = read_package(text, playlist_path.filename().string(), reading); !read) return read;
    // A report that could not be written is no success.
    if (!out.flush()) return fail("写入标准输出失败");
    return {};
}

}  // namespace

std::function<int()> add_verify_command(CLI::App& app) {
    auto options = std::make_shared<VerifyOptions>();
    auto* sub = app.add_subcommand(
        "verify", "Check a protected package: the sealed configuration and every segment's seal");
    sub->add_option("PLAYLIST", options->playlist, "The package's sealed .m3u8 playlist")->required();
    sub->add_option("--decrypt-to", options->decrypt_to, "Also write the decrypted segments into this folder")
        ->check(CLI::ExistingDirectory);
    return [sub, options]() -> int {
        if (!sub->parsed()) return -1;
        auto verified = verify_package(*options, std::cout);
        if (!verified) {
            std::cerr << "校验失败: " << verified.error() << '\n';
            return 1;
        }
        return 0;
    };
}

}  // namespace kelm::cli
