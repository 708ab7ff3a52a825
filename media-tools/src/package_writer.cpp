/*
 * Builds the parts of a protected package: it splits and rewrites playlist text, parses control
 * JSON under a depth bound, writes JSON in one fixed compact form, and seals the configuration and
 * each segment with the root key. The sealed playlist is the work playlist with a seal line
 * inserted second. That line holds encrypt_config's Base64 of build_sealed_config_json's text, and
 * read_package undoes these steps in the same order. Parsing runs a counting SAX pass before the
 * DOM parse, and writing recurses under the same 512-level bound.
 */
#include "package_writer.h"

#include "utf8_text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include <system_error>

namespace kelm {
namespace {

using nlohmann::json;

// Any occurrence of this tag anywhere in the text marks a master playlist, which
// read_segment_entries refuses.
constexpr std::string_view kMasterPlaylistTag = "#EXT-X-STREAM-INF";
// Deeper JSON is refused when it is read: copying and writing a value recurse once
// per level, so the bound keeps them off the end of the stack.
constexpr int kMaxJsonDepth = 512;

std::string too_deep_text() { return "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels"; }

// A SAX reader that only counts open arrays and objects and stops past the bound.
// Syntax errors are left to the DOM parse that follows, which describes them.
class DepthCheck final : public json::json_sax_t {
public:
    bool too_deep() const { return too_deep_; }

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool key(string_t&) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    // Returning false ends the SAX pass at the first syntax error with too_deep_ still false, so
    // parse_json_text goes on to the DOM parse, which throws with its own description.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // Counts the level being entered; the 513th nested open stops the pass and records that the
    // bound was passed.
    bool open() {
        if (++depth_ <= kMaxJsonDepth) return true;
        too_deep_ = true;
        return false;
    }
    bool close() {
        --depth_;
        return true;
    }

    int depth_ = 0;
    bool too_deep_ = false;
};

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Shortest round-trip digits of a finite double, laid out as ECMAScript's
// Number-to-String does (e.g. 12.7, 100, 1e+21, 1.5e-7).
std::string shortest_number_text(double value) {
    // Keeps the sign of negative zero, which compares equal to 0.
    if (value == 0) return std::signbit(value) ? "-0" : "0";
    char buffer[64];
    // Scientific form without a precision gives the shortest digits that read back to the same
    // double, as "d.ddde+XX" or "d.ddde-XX".
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    (void)error;  // 64 characters always hold a double
    const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    const std::size_t e = text.find('e');
    std::string digits;
    bool negative = false;
    // Collects the mantissa digits without the point; for example, 1.27e+01 gives the digits "127"
    // and the exponent 1.
    for (char c : text.substr(0, e)) {
        if (c == '-') negative = true;
        else if (c != '.') digits += c;
    }
    int exponent = 0;
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1;  // value = 0.digits * 10^n

    std::string out = negative ? "-" : "";
    // Integer form when all digits fall before the point: 1e+02 has k=1 and n=3, giving "1" and
    // two zeros, which is 100.
    if (k <= n && n <= 21) {
        out += digits + std::string(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        out += digits.substr(0, static_cast<std::size_t>(n)) + "." + digits.substr(static_cast<std::size_t>(n));
    } else if (-6 < n && n <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
    } else {
        // Otherwise exponent form with the unpadded exponent n-1: 1.5e-07 has n=-6 and gives
        // 1.5e-7, and 1e+21 has n=22 and gives 1e+21.
        out += digits.substr(0, 1);
        if (k > 1) out += "." + digits.substr(1);
        out += (n - 1 < 0 ? "e-" : "e+") + std::to_string(std::abs(n - 1));
    }
    return out;
}

// Walks the value recursively and fails past depth 512, so a deeply nested value built in code
// cannot overrun the stack either. Objects, arrays and non-integer numbers are written here; other
// scalars are written by nlohmann's dump.
Status write_json_into(const json& value, std::string& out, int depth) {
    if (depth > kMaxJsonDepth) return fail(too_deep_text());
    switch (value.type()) {
        case json::value_t::object: {
            // nlohmann's default object is a std::map: keys come in byte order, and
            // on a duplicate key the parser keeps the last value.
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first) out += ',';
                first = false;
                // Dumping the key as a JSON string gives it the same escaping as string values.
                out += json(key).dump();
                out += ':';
                if (auto written = write_json_into(member, out, depth + 1); !written) return written;
            }
            out += '}';
            return {};
        }
        case json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ',';
                first = false;
                if (auto written = write_json_into(element, out, depth + 1); !written) return written;
            }
            out += ']';
            return {};
        }
        case json::value_t::number_float: {
            const double number = value.get<double>();
            // NaN and the infinities have no JSON form, so they fail instead of being written.
            if (!std::isfinite(number)) return fail("number out of range for a 64-bit floating-point value");
            out += shortest_number_text(number);
            return {};
        }
        default:
            // Strings escape only quote, backslash and control characters (\u00xx in
            // lower case), keep "/" and UTF-8 as they are; integers stay integers.
            out += value.dump(-1, ' ', false, json::error_handler_t::strict);
            return {};
    }
}

// Lets File close a stream on every early return; encrypt_segment_file releases the output stream
// where it needs fclose's own result.
struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file != nullptr) std::fclose(file);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string system_error_text(int code) {
    return std::generic_category().message(code) + " (os error " + std::to_string(code) + ")";
}
std::string errno_text() { return system_error_text(errno); }

}  // namespace

// Empty text gives no lines, and "a\n\nb" gives "a", "", "b".
std::vector<std::string_view> split_playlist_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool has_feed = end != std::string_view::npos;
        if (!has_feed) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // A CR is dropped only before an LF, so a last line "x\r" with no LF after it keeps its
        // CR.
        if (has_feed && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

bool is_segment_entry(std::string_view line) {
    const std::string_view trimmed = trim_white_space(line);
    return !trimmed.empty() && trimmed.front() != '#' && trimmed.ends_with(".ts");
}

// Entries come back as written and are not checked as file names here; read_package checks each
// one with is_plain_segment_name.
Result<std::vector<std::string>> read_segment_entries(std::string_view playlist_text) {
    if (playlist_text.find(kMasterPlaylistTag) != std::string_view::npos) {
        return fail("不支持的.m3u8格式: 主播放列表");
    }
    std::vector<std::string> entries;
    for (std::string_view line : split_playlist_lines(playlist_text)) {
        if (is_segment_entry(line)) entries.emplace_back(trim_white_space(line));
    }
    return entries;
}

// The seal line goes after the first work line, whatever that line is; an empty work playlist
// yields only the seal line.
std::string build_sealed_playlist(std::string_view work_playlist_text, std::string_view sealed_config_text) {
    const auto lines = split_playlist_lines(work_playlist_text);
    std::string out;
    out.reserve(work_playlist_text.size() + sealed_config_text.size() + kSealTag.size() + 8);
    auto append_line = [&out](std::string_view line) {
        out += line;
        out += '\n';
    };
    if (!lines.empty()) append_line(lines.front());
    out += kSealTag;
    out += ' ';
    append_line(sealed_config_text);
    for (std::size_t i = 1; i < lines.size(); ++i) append_line(lines[i]);
    return out;
}

// "line L column C" of the character at a zero-based offset.
std::string place_text(std::string_view text, std::size_t offset) {
    // An offset past the end is clamped, so a fault there still gets a place. The column is
    // one-based and counts bytes, not characters.
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return "line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

Result<json> parse_json_text(std::string_view text) {
    try {
        DepthCheck depth;
        // The first pass only answers whether the nesting bound was passed. Both parses reject
        // trailing text and do not accept comments.
        if (!json::sax_parse(text.begin(), text.end(), &depth, json::input_format_t::json, true, false) &&
            depth.too_deep()) {
            return fail(too_deep_text());
        }
        return json::parse(text.begin(), text.end(), nullptr, true, false);
    } catch (const json::parse_error& error) {
        // nlohmann: "[json.exception.parse_error.N] parse error at ...: <description>"; the
        // place is worked out from the offset of the last character it read.
        const std::string what = error.what();
        const std::size_t colon = what.find(": ");
        const std::string description = colon == std::string::npos ? what : what.substr(colon + 2);
        // error.byte is one-based, so stepping it back gives the zero-based offset place_text
        // takes; 0 stays 0.
        const std::size_t offset = error.byte == 0 ? 0 : error.byte - 1;
        return fail(description + " at " + place_text(text, offset));
    } catch (const json::out_of_range& error) {
        // A number beyond a 64-bit float: "... number overflow parsing '<literal>'".
        std::string what = error.what();
        if (const std::size_t bracket = what.find("] "); bracket != std::string::npos) what.erase(0, bracket + 2);
        std::size_t offset = 0;
        const std::size_t open = what.find('\'');
        if (open != std::string::npos) {
            // The place is the first occurrence of the number's literal in the text; if the
            // literal is not found, the offset is clamped to the end.
            const std::string literal = what.substr(open + 1, what.rfind('\'') - open - 1);
            offset = std::min(text.find(literal), text.size());
        }
        return fail(what + " at " + place_text(text, offset));
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}

Result<std::string> write_json_text(const json& value) {
    std::string out;
    try {
        // take_error passes the failure on unchanged, and thrown exceptions, such as dump's strict
        // UTF-8 check, become failures too.
        if (auto written = write_json_into(value, out, 0); !written) return std::move(written).take_error();
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    return out;
}

// Keeps only the string elements of domain_whitelist; a missing or non-array whitelist becomes [].
// auth_time and other_info are copied as they are, or default to null and {}. Every other control
// member is dropped, and control JSON that is not an object gives all defaults.
Result<std::string> build_sealed_config_json(std::string_view control_json, const RootNonce& root_nonce) {
    auto parsed = parse_json_text(control_json);
    if (!parsed) return prefixed("解析控制JSON失败: ", parsed.error());
    const json& control = *parsed;

    json whitelist = json::array();
    json auth_time = nullptr;
    json other_info = json::object();
    if (control.is_object()) {
        if (auto found = control.find("domain_whitelist"); found != control.end() && found->is_array()) {
            for (const auto& element : *found) {
                if (element.is_string()) whitelist.push_back(element);
            }
        }
        if (auto found = control.find("auth_time"); found != control.end()) auth_time = *found;
        if (auto found = control.find("other_info"); found != control.end()) other_info = *found;
    }

    // Members come in this fixed order, with root_nonce first, and are not sorted by key. Base64
    // text needs no JSON escaping.
    std::string out = "{\"root_nonce\":\"" + encode_base64(root_nonce) + "\"";
    const std::pair<const char*, const json*> members[] = {
        {",\"domain_whitelist\":", &whitelist}, {",\"auth_time\":", &auth_time}, {",\"other_info\":", &other_info}};
    for (const auto& [name, value] : members) {
        auto text = write_json_text(*value);
        if (!text) return prefixed("序列化配置失败: ", text.error());
        out += name;
        out += *text;
    }
    out += '}';
    return out;
}

Result<std::string> encrypt_segment_file(const std::filesystem::path& plain_segment,
                                         const std::filesystem::path& package_dir,
                                         std::string_view segment_name, const Nonce12& segment_nonce,
                                         Bytes* scratch) {
    std::error_code error;
    if (!std::filesystem::exists(plain_segment, error)) {
        return fail("输入文件不存在: " + plain_segment.string());
    }
    std::filesystem::create_directories(package_dir, error);
    if (error) return fail("创建输出目录失败: " + system_error_text(error.value()));

    const std::filesystem::path output_path = package_dir / std::filesystem::path(std::string(segment_name));
    const std::string output_text = output_path.string();
    if (!is_valid_utf8(output_text)) return fail("无法转换输出路径为字符串");

    // The "wb" mode replaces any file of the same name already in the package folder.
    File output(std::fopen(output_text.c_str(), "wb"));
    if (!output) return fail("创建输出文件失败: " + errno_text());
    File input(std::fopen(plain_segment.string().c_str(), "rb"));
    if (!input) return fail("打开输入文件失败: " + errno_text());
    // Unbuffered, so no copy of the plaintext is left in a stdio buffer.
    std::setvbuf(input.get(), nullptr, _IONBF, 0);

    // The buffer only grows: its size is its capacity, and [0, used) is the segment.
    Bytes local;
    // With a scratch buffer, its capacity carries over between calls, and it still holds the
    // previous segment's ciphertext when this call starts.
    Bytes& buffer = scratch != nullptr ? *scratch : local;
    const auto size_hint = std::filesystem::file_size(plain_segment, error);
    // Room for the whole file, the tag and one spare byte. The spare byte makes the first fread
    // come up short at end of file, so a file of the reported size takes a single read. When the
    // size is unknown, reading starts with one byte of room and grows.
    const std::size_t wanted = (error ? 0 : static_cast<std::size_t>(size_hint)) + kGcmTagSize + 1;
    if (buffer.size() < wanted) {
        // What it holds is the last segment's ciphertext: free it before taking the
        // larger block, so two buffers never live at once.
        Bytes().swap(buffer);
        buffer.resize(wanted);
    }
    std::size_t used = 0;
    auto wipe_plaintext = [&] { secure_wipe(buffer.data(), used); };
    for (;;) {
        // Keeps at least one byte of room beyond the tag space; each growth adds half the size
        // plus 65536, so a 1000-byte buffer grows to 67036.
        if (buffer.size() - used < kGcmTagSize + 1) buffer.resize(buffer.size() + buffer.size() / 2 + 65536);
        const std::size_t room = buffer.size() - kGcmTagSize - used;
        const std::size_t got = std::fread(buffer.data() + used, 1, room, input.get());
        used += got;
        // A full read may not have reached end of file, so reading goes on; a short read means end
        // of file or an error, and ferror tells them apart.
        if (got == room) continue;
        if (std::ferror(input.get())) {
            const std::string text = errno_text();
            wipe_plaintext();
            return fail("读取输入文件失败: " + text);
        }
        break;
    }

    Nonce12 nonce = segment_nonce;
    // The span includes the tag space after the plaintext, so sealing leaves ciphertext and tag
    // together in the one buffer.
    const std::span<std::uint8_t> sealed(buffer.data(), used + kGcmTagSize);
    auto done = seal_in_place_with_root_key(nonce, sealed);
    secure_wipe(nonce);
    if (!done) {
        wipe_plaintext();
        return prefixed("加密失败: ", done.error());
    }

    if (std::fwrite(sealed.data(), 1, sealed.size(), output.get()) != sealed.size() ||
        std::fflush(output.get()) != 0) {
        return fail("写入加密数据失败: " + errno_text());
    }
    // release hands the stream over so that fclose's result can be checked and the stream is not
    // closed a second time by File.
    if (std::fclose(output.release()) != 0) return fail("写入加密数据失败: " + errno_text());
    return output_text;
}

// The nonce comes from the playlist name, so read_package must be given the same name. The Base64
// result is the text build_sealed_playlist places on the seal line.
Result<std::string> encrypt_config(std::string_view config_json, std::string_view playlist_name) {
    if (config_json.empty()) return fail("输入的JSON字符串不能为空");
    if (playlist_name.empty()) return fail("名称字符串不能为空");
    Nonce12 nonce = derive_config_nonce(playlist_name);
    Bytes plain(config_json.begin(), config_json.end());
    auto sealed = seal_with_root_key(nonce, plain);
    secure_wipe(plain);
    secure_wipe(nonce);
    if (!sealed) return prefixed("加密失败: ", sealed.error());
    return encode_base64(*sealed);
}

}  // namespace kelm
