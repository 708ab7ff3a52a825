#include "package_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace kelm {
namespace {

namespace fs = std::filesystem;

const RootNonce kNonce = [] {
    RootNonce n{};
    for (int i = 0; i < 32; ++i) n[i] = static_cast<std::uint8_t>(i * 7);
    return n;
}();

std::string config_tail(std::string_view control_json) {
    auto config = build_sealed_config_json(control_json, kNonce);
    if (!config) return "ERROR " + config.error();
    // Everything after the root nonce member, which the cases share.
    const std::string head = "{\"root_nonce\":\"" + encode_base64(kNonce) + "\",";
    EXPECT_EQ(config->substr(0, head.size()), head);
    return config->substr(head.size());
}

TEST(SealedConfig, WritingRules) {
    const std::pair<const char*, const char*> cases[] = {
        {"{}", R"("domain_whitelist":[],"auth_time":null,"other_info":{}})"},
        {"[]", R"("domain_whitelist":[],"auth_time":null,"other_info":{}})"},
        {"\"text\"", R"("domain_whitelist":[],"auth_time":null,"other_info":{}})"},
        {R"({"auth_time":null})", R"("domain_whitelist":[],"auth_time":null,"other_info":{}})"},
        {R"({"domain_whitelist":[1,"a.com",null,"b.com"]})",
         R"("domain_whitelist":["a.com","b.com"],"auth_time":null,"other_info":{}})"},
        {R"({"domain_whitelist":"a.com"})", R"("domain_whitelist":[],"auth_time":null,"other_info":{}})"},
        // Inner keys in byte order, whatever order they came in.
        {R"({"other_info":{"timestamp":"2026-01-01T00:00:00.000Z","segment_duration":10},"auth_time":{"start_time":"s","end_time":"e"}})",
         R"("domain_whitelist":[],"auth_time":{"end_time":"e","start_time":"s"},"other_info":{"segment_duration":10,"timestamp":"2026-01-01T00:00:00.000Z"}})"},
        {R"({"other_info":{"b":1,"B":2,"é":3,"a":[{"z":1,"y":2}]}})",
         R"("domain_whitelist":[],"auth_time":null,"other_info":{"B":2,"a":[{"y":2,"z":1}],"b":1,"é":3}})"},
        // The last of two equal keys wins, at the top and inside.
        {R"({"auth_time":1,"auth_time":2,"other_info":{"k":1,"k":"last"}})",
         R"("domain_whitelist":[],"auth_time":2,"other_info":{"k":"last"}})"},
        // Integers are kept; other numbers take their shortest round-trip form.
        {R"({"other_info":[18446744073709551615,-9223372036854775808,0,-0,12.7,1.0,1e2,1e21,1e-7,0.1,2.5e-3,123456789012345678901234]})",
         R"("domain_whitelist":[],"auth_time":null,"other_info":[18446744073709551615,-9223372036854775808,0,0,12.7,1,100,1e+21,1e-7,0.1,0.0025,1.2345678901234569e+23]})"},
        // Only the escapes JSON needs; "/" and UTF-8 stay as they are.
        {R"({"other_info":"a/b \"q\" \\ \t\n\u0001\u001f\u007f \u00e9 中文 \ud83d\ude00"})",
         "\"domain_whitelist\":[],\"auth_time\":null,\"other_info\":\"a/b \\\"q\\\" \\\\ \\t\\n\\u0001\\u001f\x7f é 中文 😀\"}"},
    };
    for (const auto& [control, expected] : cases) {
        EXPECT_EQ(config_tail(control), expected) << control;
    }
}

TEST(SealedConfig, FaultsAreReportedWithTheirPlace) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "ERROR 解析控制JSON失败: "},
        {"{\"a\":1,}", "ERROR 解析控制JSON失败: "},
        {"{\n  \"a\": tru\n}", "ERROR 解析控制JSON失败: "},
        {R"({"other_info":1e400})", "ERROR 解析控制JSON失败: "},
    };
    for (const auto& [control, prefix] : cases) {
        const std::string message = config_tail(control);
        EXPECT_EQ(message.rfind(prefix, 0), 0u) << control << " -> " << message;
    }
    auto fault = parse_json_text("{\n  \"a\": tru\n}");
    ASSERT_FALSE(fault.ok());
    EXPECT_NE(fault.error().find(" at line 2 column 11"), std::string::npos) << fault.error();
    auto overflow = parse_json_text("{\n\"n\": 1e400}");
    ASSERT_FALSE(overflow.ok());
    EXPECT_NE(overflow.error().find(" at line 2 column 6"), std::string::npos) << overflow.error();
}

// Deep nesting is refused while reading, before any recursive copy or write could
// run off the stack; 512 levels still pass.
TEST(SealedConfig, DeepNestingIsRefusedWhenRead) {
    auto nested = [](std::size_t levels, char open, char close) {
        return "{\"other_info\":" + std::string(levels, open) + std::string(levels, close) + "}";
    };
    const std::string refused = "解析控制JSON失败: nesting deeper than 512 levels";
    const std::pair<std::string, std::string> cases[] = {
        {nested(511, '[', ']'), ""},
        {nested(512, '[', ']'), refused},
        // A million levels: far past any stack, and refused just the same.
        {nested(1000000, '[', ']'), refused},
        // Unclosed: the depth is refused before the end is reached.
        {"{\"a\":" + std::string(600, '['), refused},
    };
    for (const auto& [control, expected] : cases) {
        auto config = build_sealed_config_json(control, kNonce);
        if (expected.empty()) {
            EXPECT_TRUE(config.ok()) << config.error();
        } else {
            ASSERT_FALSE(config.ok()) << control.size();
            EXPECT_EQ(config.error(), expected);
        }
    }
    // Objects count as levels too.
    std::string objects;
    for (int i = 0; i < 600; ++i) objects += "{\"k\":";
    objects += "1" + std::string(600, '}');
    auto parsed = parse_json_text(objects);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), "nesting deeper than 512 levels");
}

TEST(SealedPlaylist, LineRules) {
    const std::string seal = std::string(kSealTag) + " SEALED\n";
    const std::pair<const char*, std::string> cases[] = {
        {"#EXTM3U\n#EXT-X-VERSION:3\nclip_00000000.ts\n#EXT-X-ENDLIST\n",
         "#EXTM3U\n" + seal + "#EXT-X-VERSION:3\nclip_00000000.ts\n#EXT-X-ENDLIST\n"},
        {"#EXTM3U\r\n\r\nclip_00000000.ts\r\n#EXT-X-ENDLIST", "#EXTM3U\n" + seal + "\nclip_00000000.ts\n#EXT-X-ENDLIST\n"},
        {"#EXTM3U", "#EXTM3U\n" + seal},
        {"", seal},
        {"\n", "\n" + seal},
    };
    for (const auto& [work, expected] : cases) {
        EXPECT_EQ(build_sealed_playlist(work, "SEALED"), expected) << work;
    }
}

TEST(SegmentEntries, OnlyTrimmedTsLinesCount) {
    auto entries = read_segment_entries(
        "#EXTM3U\n  a_00000000.ts \r\n#b.ts\n\nc.TS\nhttp://x/d.ts\ne.ts.bak\n\tf.ts\na_00000000.ts\n");
    ASSERT_TRUE(entries.ok());
    EXPECT_EQ(*entries, (std::vector<std::string>{"a_00000000.ts", "http://x/d.ts", "f.ts", "a_00000000.ts"}));
    auto master = read_segment_entries("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nlow.m3u8\n");
    ASSERT_FALSE(master.ok());
    EXPECT_EQ(master.error(), "不支持的.m3u8格式: 主播放列表");
}

TEST(EncryptConfig, RefusesEmptyInputs) {
    EXPECT_EQ(encrypt_config("", "clip.m3u8").error(), "输入的JSON字符串不能为空");
    EXPECT_EQ(encrypt_config("{}", "").error(), "名称字符串不能为空");
    auto sealed = encrypt_config("{}", "clip.m3u8");
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(sealed->size(), 4u * ((2 + 16 + 2) / 3));
}

class TempFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kelm-writer-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}
std::string read_bytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

using EncryptSegmentFile = TempFolder;

TEST_F(EncryptSegmentFile, SealsIntoThePackageFolderAndReportsMissingInput) {
    write_bytes(root_ / "empty.ts", "");
    write_bytes(root_ / "seg.ts", std::string(1000, 'x'));
    const Nonce12 nonce = derive_segment_nonce("seg.ts", kNonce);
    Bytes scratch;  // shared, larger segment first: the smaller one must not pick up its tail
    for (const char* name : {"seg.ts", "empty.ts"}) {
        auto written = encrypt_segment_file(root_ / name, root_ / "out" / "deeper", name, nonce, &scratch);
        ASSERT_TRUE(written.ok()) << written.error();
        EXPECT_EQ(*written, (root_ / "out" / "deeper" / name).string());
        EXPECT_EQ(fs::file_size(*written), fs::file_size(root_ / name) + 16);
    }
    const std::string sealed = read_bytes(root_ / "out" / "deeper" / "seg.ts");
    auto opened = open_with_root_key(nonce, Bytes(sealed.begin(), sealed.end()));
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(std::string(opened->begin(), opened->end()), std::string(1000, 'x'));
    const std::string empty = read_bytes(root_ / "out" / "deeper" / "empty.ts");
    EXPECT_TRUE(open_with_root_key(nonce, Bytes(empty.begin(), empty.end())).ok());

    auto missing = encrypt_segment_file(root_ / "gone.ts", root_ / "out", "gone.ts", nonce);
    EXPECT_EQ(missing.error(), "输入文件不存在: " + (root_ / "gone.ts").string());
}

// A package made with the library, read back by `kelm-cli verify`, then tampered with.
class VerifyCommand : public TempFolder {
protected:
    fs::path make_package(const fs::path& folder, const std::vector<std::string>& segments) {
        fs::create_directories(folder);
        auto root_nonce = generate_root_nonce();
        EXPECT_TRUE(root_nonce.ok());
        std::string work = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
        for (const auto& name : segments) {
            write_bytes(root_ / "plain.ts", "plain bytes of " + name);
            EXPECT_TRUE(encrypt_segment_file(root_ / "plain.ts", folder, name,
                                             derive_segment_nonce(name, *root_nonce)).ok());
            work += "#EXTINF:1.0,\n" + name + "\n";
        }
        work += "#EXT-X-ENDLIST\n";
        auto config = build_sealed_config_json(R"({"domain_whitelist":["a.com"]})", *root_nonce);
        auto sealed = encrypt_config(*config, "clip.m3u8");
        EXPECT_TRUE(sealed.ok());
        write_bytes(folder / "clip.m3u8", build_sealed_playlist(work, *sealed));
        return folder / "clip.m3u8";
    }

    // Runs verify; returns its exit status and what it wrote to standard error.
    std::pair<int, std::string> verify(const fs::path& playlist) {
        const fs::path errors = root_ / "stderr.txt";
        const std::string command = std::string("'") + KELM_CLI_PATH + "' verify '" + playlist.string() +
                                    "' > /dev/null 2> '" + errors.string() + "'";
        const int status = std::system(command.c_str());
        return {WEXITSTATUS(status), read_bytes(errors)};
    }
};

TEST_F(VerifyCommand, AcceptsASoundPackageAndNamesEachTamper) {
    const fs::path playlist = make_package(root_ / "a", {"clip_00000000.ts", "clip_00000001.ts"});
    const fs::path other = make_package(root_ / "b", {"clip_00000000.ts"});
    EXPECT_EQ(verify(playlist).first, 0) << verify(playlist).second;

    const std::string original = read_bytes(playlist);
    const std::string segment = read_bytes(root_ / "a" / "clip_00000001.ts");
    struct Tamper {
        const char* name;
        std::function<fs::path()> apply;
        const char* expected;
    };
    const Tamper tampers[] = {
        {"changed seal line",
         [&] {
             std::string text = original;
             text[text.find(kSealTag) + kSealTag.size() + 5] ^= 0x01;
             write_bytes(playlist, text);
             return playlist;
         },
         "封印配置校验失败"},
        {"renamed playlist",
         [&] {
             fs::copy_file(playlist, root_ / "a" / "renamed.m3u8");
             return root_ / "a" / "renamed.m3u8";
         },
         "播放列表被改名"},
        {"changed segment",
         [&] {
             std::string bytes = segment;
             bytes[3] ^= 0x10;
             write_bytes(root_ / "a" / "clip_00000001.ts", bytes);
             return playlist;
         },
         "clip_00000001.ts 校验失败"},
        {"segment from another package",
         [&] {
             fs::copy_file(root_ / "b" / "clip_00000000.ts", root_ / "a" / "clip_00000001.ts",
                           fs::copy_options::overwrite_existing);
             return playlist;
         },
         "clip_00000001.ts 校验失败"},
        {"changed segment entry",
         [&] {
             std::string text = original;
             text.replace(text.find("clip_00000001.ts"), 16, "clip_00000002.ts");
             write_bytes(playlist, text);
             return playlist;
         },
         "clip_00000002.ts 无法读取"},
        {"seal line moved", [&] {
             std::string text = original;
             write_bytes(playlist, "#EXTM3U\n#EXT-X-VERSION:3\n" + text.substr(8));
             return playlist;
         },
         "第2行不是封印行"},
    };
    for (const auto& tamper : tampers) {
        SCOPED_TRACE(tamper.name);
        const auto [status, message] = verify(tamper.apply());
        EXPECT_EQ(status, 1);
        EXPECT_NE(message.find(tamper.expected), std::string::npos) << message;
        write_bytes(playlist, original);
        write_bytes(root_ / "a" / "clip_00000001.ts", segment);
    }
}

}  // namespace
}  // namespace kelm
