// The protection step. FFmpeg writes each segment into a named pipe; its bytes
// are sealed on the way into a private staging folder inside the package folder,
// and the finished package takes its place there in one step at the end.
#include "batch_cryptor.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "kelm/platform.h"
#include "modules/ciphers.h"
#include "package_writer.h"

namespace kelm {
namespace {

namespace fs = std::filesystem;

// remove_abandoned_folders finds leftovers by these prefixes: work folders in the temporary folder
// and staging folders in the package folder.
constexpr std::string_view work_folder_prefix = "kelm-work-";
constexpr std::string_view staging_folder_prefix = ".kelm-staging-";
constexpr std::string_view interrupted_text = "操作被用户中断";

std::string join_path(const std::string& folder, std::string_view name) {
    return (fs::path(folder) / fs::path(std::string(name))).string();
}

// A null flag means the run cannot be cancelled.
bool interrupted(const InterruptFlag& interrupt) { return interrupt && interrupt->load(); }

// A folder owned by this run and known to the job's watch while it lives, so
// that a process ending without waiting for the job can still remove it.
class WatchedFolder {
public:
    WatchedFolder(platform::OwnedFolder folder, JobResourceWatch* watch)
        : folder_(std::move(folder)), path_(folder_.path()), watch_(watch) {
        if (watch_ != nullptr) watch_->work_folder_created(path_);
    }
    // A failed removal is only logged; the watch is told the folder is gone either way.
    ~WatchedFolder() {
        if (!folder_.remove()) std::fprintf(stderr, "删除临时目录失败: %s\n", path_.c_str());
        if (watch_ != nullptr) watch_->work_folder_removed(path_);
    }
    WatchedFolder(const WatchedFolder&) = delete;
    WatchedFolder& operator=(const WatchedFolder&) = delete;

    const std::string& path() const { return path_; }

private:
    platform::OwnedFolder folder_;
    std::string path_;
    JobResourceWatch* watch_;
};

// Removes the package folder (and the output folders above it) that this run
// made, unless the run succeeded or something else is in them.
class MadeFolders {
public:
    // Walks up from package_dir and collects each path that does not exist yet, stopping at the
    // first one that does or at the root. symlink_status makes a dangling link count as existing.
    // Example: with /out present, package_dir /out/a/b collects /out/a/b, then /out/a.
    Status make(const std::string& package_dir) {
        std::vector<fs::path> missing;
        std::error_code error;
        for (fs::path at = fs::path(package_dir); !at.empty(); at = at.parent_path()) {
            if (fs::exists(fs::symlink_status(at, error))) break;
            missing.push_back(at);
            if (at == at.parent_path()) break;
        }
        fs::create_directories(fs::path(package_dir), error);
        if (error) return fail(platform::system_error_text(error.value()));
        // The list is recorded only once creation succeeds, so a failed make leaves nothing to
        // undo.
        made_.assign(missing.begin(), missing.end());  // deepest first
        return {};
    }
    void keep() { made_.clear(); }
    // Removes the deepest folder first; fs::remove fails on a non-empty folder, and stopping there
    // keeps that folder's parents as well.
    ~MadeFolders() {
        for (const auto& folder : made_) {
            std::error_code ignored;
            if (!fs::remove(folder, ignored)) break;  // not empty: leave it and its parents
        }
    }

private:
    std::vector<fs::path> made_;
};

// Seals each segment into its own new file in the staging folder.
class SealingSink final : public SegmentSink {
public:
    // Only references to the nonce and the flag are kept, so build_package's caller must keep both
    // alive while the sink is in use.
    SealingSink(std::string staging_dir, const RootNonce& root_nonce, const InterruptFlag& interrupt)
        : staging_dir_(std::move(staging_dir)), root_nonce_(root_nonce), interrupt_(interrupt) {}

    // Checks for a cancel before each segment. The nonce comes from the segment name and the root
    // nonce and is wiped once the sealer holds it. The output is a new file in the staging folder.
    Status begin_segment(const std::string& name) override {
        if (interrupted(interrupt_)) return fail(std::string(interrupted_text));
        name_ = name;
        Nonce12 nonce = derive_segment_nonce(name, root_nonce_);
        auto sealer = StreamSealer::begin(nonce);
        secure_wipe(nonce);
        if (!sealer.ok()) return failed(sealer.error());
        sealer_.emplace(std::move(sealer).value());
        auto file = platform::NewFile::create(join_path(staging_dir_, name));
        if (!file.ok()) return failed(file.error());
        file_.emplace(std::move(file).value());
        return {};
    }

    // The sealer works on the span itself, so the bytes written next are the ones it produced. If
    // sealing fails, the span is wiped.
    Status write(std::span<std::uint8_t> bytes) override {
        auto sealed = sealer_->update(bytes);
        if (!sealed.ok()) {
            secure_wipe(bytes.data(), bytes.size());
            return failed(sealed.error());
        }
        auto written = file_->write(bytes);
        if (!written.ok()) return failed(written.error());
        return {};
    }

    Status end_segment() override {
        // The tag is written after the body. Sealer and file are reset even when a step fails, so
        // the next begin_segment starts fresh.
        auto tag = sealer_->finish();
        sealer_.reset();
        if (!tag.ok()) return failed(tag.error());
        auto written = file_->write(tag.value());
        if (!written.ok()) return failed(written.error());
        auto closed = file_->close();
        file_.reset();
        if (!closed.ok()) return failed(closed.error());
        return {};
    }

    // The sink's own failure, when slicing failed because of it.
    const std::optional<std::string>& failure() const { return failure_; }

private:
    // Records the reason so that build_package can report the sink's failure rather than FFmpeg's.
    Error failed(const std::string& reason) {
        failure_ = "加密TS文件失败 " + name_ + ": " + reason;
        return fail(*failure_);
    }

    std::string staging_dir_;
    const RootNonce& root_nonce_;
    const InterruptFlag& interrupt_;
    std::string name_;
    std::optional<StreamSealer> sealer_;
    std::optional<platform::NewFile> file_;
    std::optional<std::string> failure_;
};

// Reads the whole file in 16 KiB chunks. errno is kept before fclose, which could change it. Text
// that is not UTF-8 is refused.
Result<std::string> read_playlist_text(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return fail("读取.m3u8文件失败: " + platform::last_system_error_text());
    std::string text;
    char buffer[16 * 1024];
    std::size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, count);
    bool failed = std::ferror(file) != 0;
    int read_error = errno;
    std::fclose(file);
    if (failed) return fail("读取.m3u8文件失败: " + platform::system_error_text(read_error));
    if (!is_valid_utf8(text)) return fail("读取.m3u8文件失败: 文件内容不是有效的UTF-8文本");
    return text;
}

Status write_new_file(const std::string& path, std::string_view text) {
    auto file = platform::NewFile::create(path);
    if (!file.ok()) return file.take_error();
    auto written = file->write(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!written.ok()) return written;
    return file->close();
}

// Reports only when a callback is present and set.
void report(const ProgressCallback& progress, ProgressStage stage, double percentage) {
    if (progress && *progress) (*progress)(stage, percentage);
}

// The ASCII control range plus DEL.
bool is_control_character(unsigned char c) { return c < 0x20 || c == 0x7F; }

Result<std::string> build_package(const std::string& ffmpeg_dir, const std::string& input,
                                  const std::string& package_dir, std::uint32_t segment_duration,
                                  const std::string& control_json, const InterruptFlag& interrupt,
                                  const ProgressCallback& progress, JobResourceWatch* watch,
                                  const RootNonce& root_nonce) {
    // The name is checked first, so a bad name fails before any folder is made.
    if (auto name = check_package_name(input); !name.ok()) return name.take_error();
    if (interrupted(interrupt)) return fail(std::string(interrupted_text));

    // Work folders of runs that were killed outright go first.
    const std::string temp = platform::temporary_folder();
    platform::remove_abandoned_folders(temp, work_folder_prefix);
    auto work_folder = platform::OwnedFolder::create(temp, work_folder_prefix);
    if (!work_folder.ok()) return prefixed("创建临时目录失败: ", work_folder.error());
    WatchedFolder work(std::move(work_folder).value(), watch);

    // made is declared before staging, so it is destroyed after it. The staging folder is
    // therefore gone before MadeFolders tries to remove the package folders it created.
    MadeFolders made;
    if (auto created = made.make(package_dir); !created.ok()) {
        return prefixed("创建输出目录失败: ", created.error());
    }
    platform::remove_abandoned_folders(package_dir, staging_folder_prefix);
    auto staging_folder = platform::OwnedFolder::create(package_dir, staging_folder_prefix);
    if (!staging_folder.ok()) return prefixed("创建输出目录失败: ", staging_folder.error());
    WatchedFolder staging(std::move(staging_folder).value(), watch);

    SealingSink sink(staging.path(), root_nonce, interrupt);
    InputReport input_report;
    auto work_playlist = stream_mp4_to_hls(ffmpeg_dir, input, work.path(), segment_duration,
                                           interrupt, progress, sink, watch, &input_report);
    // A cancel is checked before the slicing result, so it is reported as a cancel even when
    // FFmpeg also failed.
    if (interrupted(interrupt)) return fail(std::string(interrupted_text));
    if (!work_playlist.ok()) {
        // The sink's own failure outranks FFmpeg's message.
        if (sink.failure()) return fail(*sink.failure());
        // FFmpeg could not say how long the input is: the input is what failed,
        // as a separate probe would have found.
        if (input_report.ffmpeg_ran && !input_report.duration) {
            return prefixed("获取视频时长失败: ", work_playlist.error());
        }
        return prefixed("MP4切片失败: ", work_playlist.error());
    }

    auto work_text = read_playlist_text(work_playlist.value());
    if (!work_text.ok()) return prefixed("解析.m3u8文件失败: ", work_text.error());
    auto entries = read_segment_entries(work_text.value());
    if (!entries.ok()) return prefixed("解析.m3u8文件失败: ", entries.error());

    // Every segment is sealed already; the reports keep their meaning of
    // segments done out of all, and a cancel still counts before each.
    const std::size_t total = entries.value().size();
    // Example: with 4 segments the reports are 25, 50, 75 and 100. With no segments there is no
    // report.
    for (std::size_t k = 1; k <= total; ++k) {
        if (interrupted(interrupt)) return fail(std::string(interrupted_text));
        report(progress, ProgressStage::Encryption,
               static_cast<double>(k) / static_cast<double>(total) * 100.0);
    }

    auto config_json = build_sealed_config_json(control_json, root_nonce);
    if (!config_json.ok()) return config_json.take_error();
    // The work playlist's file name is used as the staged name, as the final name, and as the name
    // the configuration is sealed under.
    const std::string playlist_name = fs::path(work_playlist.value()).filename().string();
    if (playlist_name.empty() || !is_valid_utf8(playlist_name)) return fail("无法获取.m3u8文件名");
    auto sealed_config = encrypt_config(config_json.value(), playlist_name);
    if (!sealed_config.ok()) return prefixed("加密配置信息失败: ", sealed_config.error());
    const std::string sealed_playlist = build_sealed_playlist(work_text.value(), sealed_config.value());
    auto staged = write_new_file(join_path(staging.path(), playlist_name), sealed_playlist);
    if (!staged.ok()) return prefixed("更新.m3u8文件失败: ", staged.error());

    // This is the last cancel point; from here the package is moved into place.
    if (interrupted(interrupt)) return fail(std::string(interrupted_text));
    // The package takes its place: segments first, the playlist last, so that a
    // reader never finds the new playlist before its segments.
    for (const std::string& entry : entries.value()) {
        auto moved = platform::rename_file(join_path(staging.path(), entry), join_path(package_dir, entry));
        if (!moved.ok()) return fail("加密TS文件失败 " + entry + ": " + moved.error());
    }
    const std::string playlist_path = join_path(package_dir, playlist_name);
    auto moved = platform::rename_file(join_path(staging.path(), playlist_name), playlist_path);
    if (!moved.ok()) return prefixed("更新.m3u8文件失败: ", moved.error());
    // Success: the folders made for the package stay.
    made.keep();
    return playlist_path;
}

}  // namespace

// The stem must be non-empty, not "." or "..", valid UTF-8, free of leading or trailing white
// space, backslashes and control characters, and must not start with '#', which would make its
// playlist line read as a tag. Example: "movie.mp4" gives "movie", which passes.
Status check_package_name(const std::string& input) {
    auto stem = file_stem(input);
    const std::string name = fs::path(input).filename().string();
    if (!stem || stem->empty() || *stem == "." || *stem == "..") {
        return fail("文件名无法用作输出目录名: " + name);
    }
    if (!is_valid_utf8(*stem)) return fail("文件名包含无效字符");
    // A browser reads "\\" in an entry as "/", so a reader refuses it.
    bool unusable = stem->front() == '#' || trim_white_space(*stem) != *stem ||
                    stem->find('\\') != std::string::npos;
    for (char c : *stem) unusable = unusable || is_control_character(static_cast<unsigned char>(c));
    if (unusable) return fail("文件名无法写入播放列表: " + name);
    return {};
}

Result<std::string> build_protected_package(const std::string& ffmpeg_dir,
                                            const std::string& input,
                                            const std::string& package_dir,
                                            std::uint32_t segment_duration,
                                            const std::string& control_json,
                                            const InterruptFlag& interrupt,
                                            const ProgressCallback& progress,
                                            JobResourceWatch* watch) {
    // Each package gets a fresh root nonce, which is wiped after the build whether it succeeded or
    // failed.
    auto root_nonce = generate_root_nonce();
    if (!root_nonce.ok()) return root_nonce.take_error();
    auto result = build_package(ffmpeg_dir, input, package_dir, segment_duration, control_json,
                                interrupt, progress, watch, root_nonce.value());
    secure_wipe(root_nonce.value());
    return result;
}

Result<std::string> build_protected_package_with_root_nonce(
    const std::string& ffmpeg_dir, const std::string& input, const std::string& package_dir,
    std::uint32_t segment_duration, const std::string& control_json, const InterruptFlag& interrupt,
    const ProgressCallback& progress, JobResourceWatch* watch, const RootNonce& root_nonce) {
    // The caller's nonce is passed through as given; it is not wiped here.
    return build_package(ffmpeg_dir, input, package_dir, segment_duration, control_json, interrupt,
                         progress, watch, root_nonce);
}

}  // namespace kelm
