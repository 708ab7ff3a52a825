// The writing side of the protected package: playlist rewriting, the sealed
// configuration and the encrypted segment files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelm/result.h"
#include "modules/ciphers.h"

namespace kelm {

// The seal line's tag; the line is the tag, one blank and the sealed text.
inline constexpr std::string_view kSealTag = "#EXT-X-QZ-DYDM1:";

// Splits at LF, dropping a CR right before it; a final LF starts no extra line.
std::vector<std::string_view> split_playlist_lines(std::string_view text);

// A line that, trimmed, is not empty, does not begin with "#" and ends with ".ts".
bool is_segment_entry(std::string_view line);
std::string_view trim_white_space(std::string_view text);

// The trimmed segment entries in playlist order. A master playlist is refused with
// "不支持的.m3u8格式: 主播放列表".
Result<std::vector<std::string>> read_segment_entries(std::string_view playlist_text);

// The work playlist with the seal line as its second line, LF line ends and a final LF.
std::string build_sealed_playlist(std::string_view work_playlist_text, std::string_view sealed_config_text);

// Parses JSON text; a fault reads "<description> at line L column C". Arrays and
// objects nested deeper than 512 levels are refused ("nesting deeper than 512 levels").
Result<nlohmann::json> parse_json_text(std::string_view text);

// Writes a JSON value compactly: object keys in byte order, integers as they were,
// other numbers in their shortest round-trip form, only the escapes JSON needs.
Result<std::string> write_json_text(const nlohmann::json& value);

// The configuration JSON sealed into the playlist, built from the control JSON.
// Fails with "解析控制JSON失败: ..." or "序列化配置失败: ...".
Result<std::string> build_sealed_config_json(std::string_view control_json, const RootNonce& root_nonce);

// Seals one plain segment into package_dir/segment_name; returns the written path.
// The segment is read whole and sealed in place; a caller sealing many segments
// passes one scratch buffer for all, so memory is taken once per run, not per segment.
Result<std::string> encrypt_segment_file(const std::filesystem::path& plain_segment,
                                         const std::filesystem::path& package_dir,
                                         std::string_view segment_name, const Nonce12& segment_nonce,
                                         Bytes* scratch = nullptr);

// Seals the configuration JSON under the playlist name's nonce; returns Base64 text.
Result<std::string> encrypt_config(std::string_view config_json, std::string_view playlist_name);

}  // namespace kelm
