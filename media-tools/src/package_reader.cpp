/*
 * Opens a package in a fixed order. The seal line must be the playlist's second line, its Base64
 * is opened under a nonce derived from the playlist's file name, and the configuration inside must
 * carry a 32-byte root_nonce. Segments are read only after that, because each segment's nonce is
 * derived from its entry and that root nonce. Each segment is opened and handed on in playlist
 * order, and its plaintext is wiped whether or not the handler succeeds.
 */
#include "package_reader.h"

#include <algorithm>

#include "package_writer.h"

namespace kelm {

// The NUL is searched for by giving the set an explicit length of 3, since the literal alone would
// end the view before it.
bool is_plain_segment_name(std::string_view entry) {
    // A browser resolves "\" in a URL as "/", so it is refused like "/".
    return !entry.empty() && entry != "." && entry != ".." &&
           entry.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Status read_package(std::string_view playlist_text, std::string_view playlist_name, const PackageReading& reading) {
    const auto lines = split_playlist_lines(playlist_text);
    const std::string prefix = std::string(kSealTag) + " ";
    // Index 1 is the second line, where build_sealed_playlist places the seal line.
    if (lines.size() < 2 || !lines[1].starts_with(prefix)) {
        return fail("播放列表第2行不是封印行 (应以 \"" + prefix + "\" 开头)");
    }
    auto sealed_config = decode_base64(lines[1].substr(prefix.size()));
    if (!sealed_config) return prefixed("封印行不是有效的Base64: ", sealed_config.error());

    // The nonce depends on the playlist's name, so a renamed playlist fails here just as an
    // altered seal line does.
    auto config_bytes = open_with_root_key(derive_config_nonce(playlist_name), *sealed_config);
    if (!config_bytes) {
        return fail("封印配置校验失败: 封印行被改动、播放列表被改名(当前名称 " + std::string(playlist_name) +
                    ")或密钥不同");
    }
    const std::string config_text(config_bytes->begin(), config_bytes->end());
    auto config = parse_json_text(config_text);
    if (!config) return prefixed("封印配置不是有效的JSON: ", config.error());
    const auto nonce_member = config->is_object() ? config->find("root_nonce") : config->end();
    if (nonce_member == config->end() || !nonce_member->is_string()) return fail("封印配置缺少 root_nonce");
    auto root_nonce_bytes = decode_base64(nonce_member->get_ref<const std::string&>());
    if (!root_nonce_bytes || root_nonce_bytes->size() != RootNonce{}.size()) {
        return fail("封印配置的 root_nonce 不是32字节的Base64");
    }
    RootNonce root_nonce{};
    std::copy(root_nonce_bytes->begin(), root_nonce_bytes->end(), root_nonce.begin());
    if (reading.on_config) reading.on_config(config_text);

    auto entries = read_segment_entries(playlist_text);
    if (!entries) return prefixed("解析播放列表失败: ", entries.error());
    // FFmpeg writes the end tag last: without it the playlist was cut short.
    const bool complete = std::any_of(lines.begin(), lines.end(),
                                      [](std::string_view line) { return trim_white_space(line) == kEndListTag; });
    if (!complete) return fail("播放列表不完整: 缺少 " + std::string(kEndListTag));

    for (const std::string& entry : *entries) {
        if (!is_plain_segment_name(entry)) {
            return fail("分片 " + entry + " 不是包目录中的文件名 (不能含 / 或 \\，也不能是 . 或 ..)");
        }
        auto sealed = reading.read_segment(entry);
        if (!sealed) return fail("分片 " + entry + " 无法读取: " + sealed.error());
        auto plain = open_with_root_key(derive_segment_nonce(entry, root_nonce), *sealed);
        if (!plain) return fail("分片 " + entry + " 校验失败: 文件被改动、被替换或来自另一个包");
        // A missing handler counts as success. The wipe runs before the status is returned, so a
        // failing handler still leaves no plaintext behind.
        Status told = reading.on_segment ? reading.on_segment(entry, *plain) : Status{};
        secure_wipe(*plain);
        if (!told) return told;
    }
    return {};
}

}  // namespace kelm
