// Helpers shared by the media tests: tiny real videos made once per test binary,
// package reading, and running programs.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "modules/ciphers.h"
#include "package_writer.h"

// Declared here so that posix_spawn can hand the test's own environment to each child program.
extern char** environ;

namespace kelm::test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    // The stream iterators copy every byte, whitespace included. A file that cannot be opened
    // reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

// A fresh folder under the temporary folder, removed when the object dies.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable buffer.
        // Failure aborts, because no test can run without its folder.
        std::string pattern = (fs::temp_directory_path() / "kelm-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing when removal fails.
        fs::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

inline const std::string& real_ffmpeg_dir() {
    // The lambda runs once, on first use. It checks /usr/bin before /usr/local/bin and falls back
    // to /usr/bin even when no ffmpeg is there, so a missing program shows up later as a failed
    // run.
    static const std::string dir = [] {
        for (const char* candidate : {"/usr/bin", "/usr/local/bin"}) {
            if (::access((std::string(candidate) + "/ffmpeg").c_str(), X_OK) == 0) return std::string(candidate);
        }
        return std::string("/usr/bin");
    }();
    return dir;
}

// Starts a program with its output in files; returns its process id (-1 on failure).
inline pid_t start_program(const std::vector<std::string>& arguments, const std::string& stdout_path = "/dev/null",
                           const std::string& stderr_path = "/dev/null", const std::string& folder = "") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null, so a child such as ffmpeg cannot wait on the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The change of folder happens in the child before the program starts, so relative output
    // paths land inside `folder`.
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<char*> argv;
    // The const_cast only satisfies posix_spawn's char* array. The strings stay owned by
    // `arguments`, which outlives the call.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does no PATH search, so the first argument must be a path to the program. It
    // returns an error number rather than setting errno.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits for a started program; returns its exit code (128 + signal when killed).
inline int wait_program(pid_t pid) {
    if (pid < 0) return -1;
    int status = 0;
    // Waiting resumes when a signal interrupts it. Any other error gives -1.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // For example, a child killed by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline int run_program(const std::vector<std::string>& arguments, const std::string& stdout_path = "/dev/null",
                       const std::string& stderr_path = "/dev/null", const std::string& folder = "") {
    // When the start fails, the pid is -1, so the result is -1 and no wait happens.
    return wait_program(start_program(arguments, stdout_path, stderr_path, folder));
}

// A 3-second H.264/AAC clip (64x48, 10 fps, a key frame every second), made once.
inline const std::string& tiny_video() {
    // Being static, the folder holds the clip until the test binary exits. It is built before
    // `path`, so it also outlives it.
    static TempFolder folder;
    static const std::string path = [] {
        std::string out = folder / "clip.mp4";
        // "-g 10" at 10 fps puts a key frame every 10 frames, which is one per second. That lets
        // 1-second segments start on key frames. "-t 3" bounds the otherwise endless sources.
        int rc = run_program({real_ffmpeg_dir() + "/ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                              "testsrc=size=64x48:rate=10", "-f", "lavfi", "-i", "sine", "-t", "3", "-c:v",
                              "libx264", "-g", "10", "-c:a", "aac", "-y", out});
        if (rc != 0) std::abort();
        return out;
    }();
    return path;
}

// The tiny clip copied under another file name into `folder`.
inline std::string tiny_video_named(const fs::path& folder, const std::string& name) {
    fs::path target = folder / name;
    // Overwriting lets a test ask twice for the same name.
    fs::copy_file(tiny_video(), target, fs::copy_options::overwrite_existing);
    return target.string();
}

// What FFmpeg alone makes of `input` with the slicer's arguments.
inline fs::path plain_slicing(const std::string& input, const fs::path& folder, const std::string& stem,
                              int segment_duration = 1) {
    fs::create_directories(folder);
    // Copying the streams without re-encoding gives the reference output that the slicer's results
    // can be compared against. Segments are numbered with eight digits.
    int rc = run_program({real_ffmpeg_dir() + "/ffmpeg", "-nostdin", "-i", input, "-c", "copy", "-hls_time",
                          std::to_string(segment_duration), "-hls_playlist_type", "vod", "-hls_segment_filename",
                          (folder / (stem + "_%08d.ts")).string(), (folder / (stem + ".m3u8")).string(), "-y"});
    // EXPECT rather than ASSERT, so the playlist path is still returned when FFmpeg fails.
    EXPECT_EQ(rc, 0);
    return folder / (stem + ".m3u8");
}

struct OpenedPackage {
    std::string error;                      // empty when every seal opened
    nlohmann::json config;                  // the sealed configuration
    std::vector<std::string> entries;       // segment entries in order
    std::vector<std::string> plain_segments;  // decrypted, in entry order
};

// Reads a package back as a player would, with the crypto library's open.
inline OpenedPackage open_package(const fs::path& playlist_path) {
    OpenedPackage package;
    std::string text = read_file(playlist_path);
    auto lines = split_playlist_lines(text);
    const std::string prefix = std::string(kSealTag) + " ";
    // The seal must sit on the playlist's second line, at index 1.
    if (lines.size() < 2 || !lines[1].starts_with(prefix)) {
        package.error = "no seal line";
        return package;
    }
    auto sealed = decode_base64(lines[1].substr(prefix.size()));
    if (!sealed) {
        package.error = sealed.error();
        return package;
    }
    // The config nonce comes only from the playlist's file name, so a renamed playlist fails to
    // open.
    auto config = open_with_root_key(derive_config_nonce(playlist_path.filename().string()), *sealed);
    if (!config) {
        package.error = "config: " + config.error();
        return package;
    }
    package.config = nlohmann::json::parse(std::string(config->begin(), config->end()));
    auto root_bytes = decode_base64(package.config["root_nonce"].get<std::string>());
    RootNonce root{};
    // The copy below depends on the decoded nonce having exactly the array's size.
    if (!root_bytes || root_bytes->size() != root.size()) {
        package.error = "root nonce";
        return package;
    }
    std::copy(root_bytes->begin(), root_bytes->end(), root.begin());
    auto entries = read_segment_entries(text);
    if (!entries) {
        package.error = entries.error();
        return package;
    }
    package.entries = *entries;
    for (const auto& entry : package.entries) {
        // Entries are resolved against the playlist's folder. A missing file reads as empty and
        // then fails to open.
        std::string sealed_segment = read_file(playlist_path.parent_path() / entry);
        Bytes bytes(sealed_segment.begin(), sealed_segment.end());
        // Each segment's nonce is derived from its entry name and the root nonce.
        auto plain = open_with_root_key(derive_segment_nonce(entry, root), bytes);
        if (!plain) {
            package.error = entry + ": " + plain.error();
            return package;
        }
        package.plain_segments.emplace_back(plain->begin(), plain->end());
    }
    return package;
}

// Names of the entries of a folder, sorted.
inline std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // With the error_code form, a missing folder yields an empty list instead of throwing.
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
    // Sorting makes the result independent of the order the directory returns.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace kelm::test
