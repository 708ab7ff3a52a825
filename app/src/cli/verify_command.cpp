// `kelm-cli verify`: reads a package back as a player would and checks every seal.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "modules/ciphers.h"
#include "package_writer.h"

namespace kelm::cli {
namespace {

namespace fs = std::filesystem;

Result<Bytes> read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return fail("无法打开 " + path.string());
    Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return fail("读取失败 " + path.string());
    return bytes;
}

Status write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file) return fail("写入失败 " + path.string());
    return {};
}

// A segment entry that names a file directly in the package folder.
bool is_plain_file_name(std::string_view name) {
    return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
           name != "." && name != "..";
}

struct VerifyOptions {
    std::string playlist;
    std::string decrypt_to;
};

Status verify_package(const VerifyOptions& options, std::ostream& out) {
    const fs::path playlist_path(options.playlist);
    auto playlist = read_file(playlist_path);
    if (!playlist) return prefixed("读取播放列表失败: ", playlist.error());
    const std::string_view text(reinterpret_cast<const char*>(playlist->data()), playlist->size());

    const auto lines = split_playlist_lines(text);
    const std::string prefix = std::string(kSealTag) + " ";
    if (lines.size() < 2 || !lines[1].starts_with(prefix)) {
        return fail("播放列表第2行不是封印行 (应以 \"" + prefix + "\" 开头)");
    }
    auto sealed_config = decode_base64(lines[1].substr(prefix.size()));
    if (!sealed_config) return prefixed("封印行不是有效的Base64: ", sealed_config.error());

    const std::string playlist_name = playlist_path.filename().string();
    auto config_bytes = open_with_root_key(derive_config_nonce(playlist_name), *sealed_config);
    if (!config_bytes) {
        return fail("封印配置校验失败: 封印行被改动、播放列表被改名(当前名称 " + playlist_name + ")或密钥不同");
    }
    const std::string config_text(config_bytes->begin(), config_bytes->end());
    auto config = parse_json_text(config_text);
    if (!config) return prefixed("封印配置不是有效的JSON: ", config.error());
    if (!config->is_object() || !config->contains("root_nonce") || !(*config)["root_nonce"].is_string()) {
        return fail("封印配置缺少 root_nonce");
    }
    auto root_nonce_bytes = decode_base64((*config)["root_nonce"].get<std::string>());
    if (!root_nonce_bytes || root_nonce_bytes->size() != RootNonce{}.size()) {
        return fail("封印配置的 root_nonce 不是32字节的Base64");
    }
    RootNonce root_nonce{};
    std::copy(root_nonce_bytes->begin(), root_nonce_bytes->end(), root_nonce.begin());
    out << config_text << '\n';

    auto entries = read_segment_entries(text);
    if (!entries) return prefixed("解析播放列表失败: ", entries.error());
    const fs::path folder = playlist_path.parent_path();
    for (const std::string& entry : *entries) {
        const fs::path segment_path = folder / fs::path(entry);
        auto sealed = read_file(segment_path);
        if (!sealed) return fail("分片 " + entry + " 无法读取: " + sealed.error());
        auto plain = open_with_root_key(derive_segment_nonce(entry, root_nonce), *sealed);
        if (!plain) return fail("分片 " + entry + " 校验失败: 文件被改动、被替换或来自另一个包");
        if (!options.decrypt_to.empty()) {
            if (!is_plain_file_name(entry)) return fail("分片 " + entry + " 不是单纯的文件名，不能解密输出");
            if (auto written = write_file(fs::path(options.decrypt_to) / entry, *plain); !written) {
                return written;
            }
        }
        out << entry << ' ' << plain->size() << " bytes OK\n";
        secure_wipe(*plain);
    }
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
