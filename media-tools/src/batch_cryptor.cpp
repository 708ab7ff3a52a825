// The protection step. Slicing runs to its end in a private work folder; the
// segments are then sealed one by one into the package folder.
#include "batch_cryptor.h"

#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "kelm/platform.h"
#include "modules/ciphers.h"
#include "package_writer.h"

namespace kelm {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view work_folder_prefix = "kelm-work-";
constexpr std::size_t segment_number_digits = 8;

// Removes the work folder on every way out of a run; failures are ignored.
class WorkFolder {
public:
    WorkFolder(std::string path, JobResourceWatch* watch) : path_(std::move(path)), watch_(watch) {
        if (watch_ != nullptr) watch_->work_folder_created(path_);
    }
    ~WorkFolder() {
        std::error_code ignored;
        fs::remove_all(fs::path(path_), ignored);
        if (watch_ != nullptr) watch_->work_folder_removed(path_);
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    JobResourceWatch* watch_;
};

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

Status write_playlist_text(const std::string& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return fail("写入.m3u8文件失败: " + platform::last_system_error_text());
    bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size() &&
                   std::fflush(file) == 0;
    int write_error = errno;
    bool closed = std::fclose(file) == 0;
    if (!closed && written) write_error = errno;
    if (!written || !closed) {
        return fail("写入.m3u8文件失败: " + platform::system_error_text(write_error));
    }
    return {};
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (lower_ascii(text[i]) != lower[i]) return false;
    }
    return true;
}

// stem + ".m3u8", or stem + "_" + 8 digits + ".ts"; extensions in any letter case.
bool is_package_file_name(std::string_view name, std::string_view stem) {
    if (!name.starts_with(stem)) return false;
    std::string_view rest = name.substr(stem.size());
    if (equals_ignoring_case(rest, ".m3u8")) return true;
    if (rest.size() != 1 + segment_number_digits + 3 || rest[0] != '_') return false;
    for (std::size_t i = 1; i <= segment_number_digits; ++i) {
        if (rest[i] < '0' || rest[i] > '9') return false;
    }
    return equals_ignoring_case(rest.substr(1 + segment_number_digits), ".ts");
}

std::string early_seal_name(const std::string& segment_name) {
    return ".kelm-sealing-" + segment_name;
}

// Segments sealed while FFmpeg was still slicing, under hidden names in the
// package folder. Whatever was not taken is deleted when the run ends.
class EarlySeals {
public:
    explicit EarlySeals(std::string package_dir) : package_dir_(std::move(package_dir)) {}
    ~EarlySeals() { discard(); }
    EarlySeals(const EarlySeals&) = delete;
    EarlySeals& operator=(const EarlySeals&) = delete;

    // Gives the early seal of `name` its real name; false when there is none.
    bool take(const std::string& name) {
        auto found = names.find(name);
        if (found == names.end()) return false;
        names.erase(found);
        const fs::path early_path = fs::path(package_dir_) / early_seal_name(name);
        std::error_code error;
        fs::rename(early_path, fs::path(package_dir_) / name, error);
        if (!error) return true;
        std::error_code ignored;
        fs::remove(early_path, ignored);
        return false;
    }

    void discard() {
        for (const auto& name : names) {
            std::error_code ignored;
            fs::remove(fs::path(package_dir_) / early_seal_name(name), ignored);
        }
        names.clear();
    }

    std::set<std::string> names;
    bool failed = false;

private:
    std::string package_dir_;
};

void report(const ProgressCallback& progress, ProgressStage stage, double percentage) {
    if (progress && *progress) (*progress)(stage, percentage);
}

}  // namespace

Status cleanup_encrypted_files(const std::string& folder, std::string_view stem) {
    const fs::path folder_path(folder);
    std::error_code error;
    if (!fs::exists(folder_path, error)) return {};

    fs::directory_iterator entries(folder_path, error);
    if (error) return fail("读取输出目录失败: " + platform::system_error_text(error.value()));

    bool any_failure = false;
    for (const fs::directory_iterator end; entries != end;) {
        const fs::directory_entry& entry = *entries;
        std::string name = entry.path().filename().string();
        std::error_code kind_error;
        bool regular = entry.is_regular_file(kind_error);
        if (kind_error) {
            std::fprintf(stderr, "读取目录项失败: %s\n",
                         platform::system_error_text(kind_error.value()).c_str());
            any_failure = true;
        } else if (regular && is_package_file_name(name, stem)) {
            std::error_code remove_error;
            if (!fs::remove(entry.path(), remove_error) && remove_error) {
                std::fprintf(stderr, "删除文件失败 %s: %s\n", entry.path().string().c_str(),
                             platform::system_error_text(remove_error.value()).c_str());
                any_failure = true;
            }
        }
        entries.increment(error);
        if (error) {
            std::fprintf(stderr, "读取目录项失败: %s\n",
                         platform::system_error_text(error.value()).c_str());
            any_failure = true;
            break;
        }
    }

    std::error_code empty_error;
    if (fs::is_empty(folder_path, empty_error) && !empty_error) {
        std::error_code remove_error;
        if (!fs::remove(folder_path, remove_error) && remove_error) {
            std::fprintf(stderr, "删除整个目录失败 %s: %s\n", folder.c_str(),
                         platform::system_error_text(remove_error.value()).c_str());
        }
    }
    if (any_failure) return fail("部分文件清理失败，但已尝试清理可能的加密文件");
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
    auto work_path = platform::make_private_work_folder(work_folder_prefix);
    if (!work_path.ok()) return prefixed("创建临时目录失败: ", work_path.error());
    WorkFolder work(std::move(work_path).value(), watch);

    auto root_nonce = generate_root_nonce();
    if (!root_nonce.ok()) return root_nonce.take_error();

    // Segments FFmpeg has finished are sealed while it writes the next ones, under
    // hidden names; they take their real names only once slicing has succeeded.
    EarlySeals early(package_dir);
    Bytes scratch;  // one segment buffer for the whole run
    auto seal_early = [&](const std::string& plain_path, const std::string& name) {
        if (early.failed || (interrupt && interrupt->load())) return;
        Nonce12 nonce = derive_segment_nonce(name, root_nonce.value());
        auto sealed = encrypt_segment_file(fs::path(plain_path), fs::path(package_dir),
                                           early_seal_name(name), nonce, &scratch);
        secure_wipe(nonce);
        if (sealed.ok()) {
            early.names.insert(name);
        } else {
            early.failed = true;  // sealed again below, where the failure is reported
        }
    };

    // The slicer gets no flag: FFmpeg always runs to its end, and an interruption
    // takes effect before the first segment is sealed.
    auto work_playlist = convert_mp4_to_hls(ffmpeg_dir, input, work.path(), segment_duration,
                                            nullptr, progress, watch, seal_early);
    if (!work_playlist.ok()) return prefixed("MP4切片失败: ", work_playlist.error());

    auto work_text = read_playlist_text(work_playlist.value());
    if (!work_text.ok()) return prefixed("解析.m3u8文件失败: ", work_text.error());
    auto entries = read_segment_entries(work_text.value());
    if (!entries.ok()) return prefixed("解析.m3u8文件失败: ", entries.error());

    std::error_code error;
    fs::create_directories(fs::path(package_dir), error);
    if (error) return prefixed("创建输出目录失败: ", platform::system_error_text(error.value()));

    const fs::path playlist_name_path = fs::path(work_playlist.value()).filename();
    const std::string playlist_name = playlist_name_path.string();
    const std::string stem = playlist_name_path.stem().string();

    const std::size_t total = entries.value().size();
    for (std::size_t k = 1; k <= total; ++k) {
        const std::string& entry = entries.value()[k - 1];
        if (interrupt && interrupt->load()) {
            early.discard();
            auto cleaned = cleanup_encrypted_files(package_dir, stem);
            if (!cleaned.ok()) return cleaned.take_error();
            return fail("操作被用户中断");
        }
        if (!early.take(entry)) {
            Nonce12 nonce = derive_segment_nonce(entry, root_nonce.value());
            auto sealed = encrypt_segment_file(fs::path(work.path()) / fs::path(entry),
                                               fs::path(package_dir), entry, nonce, &scratch);
            secure_wipe(nonce);
            if (!sealed.ok()) return fail("加密TS文件失败 " + entry + ": " + sealed.error());
        }
        report(progress, ProgressStage::Encryption,
               static_cast<double>(k) / static_cast<double>(total) * 100.0);
    }

    auto config_json = build_sealed_config_json(control_json, root_nonce.value());
    if (!config_json.ok()) return config_json.take_error();

    if (playlist_name.empty() || !is_valid_utf8(playlist_name)) return fail("无法获取.m3u8文件名");
    auto sealed_config = encrypt_config(config_json.value(), playlist_name);
    if (!sealed_config.ok()) return prefixed("加密配置信息失败: ", sealed_config.error());

    auto reread = read_playlist_text(work_playlist.value());
    if (!reread.ok()) return prefixed("更新.m3u8文件失败: ", reread.error());
    const std::string sealed_playlist = build_sealed_playlist(reread.value(), sealed_config.value());
    const std::string playlist_path = (fs::path(package_dir) / playlist_name_path).string();
    auto written = write_playlist_text(playlist_path, sealed_playlist);
    if (!written.ok()) return prefixed("更新.m3u8文件失败: ", written.error());
    return playlist_path;
}

}  // namespace kelm
