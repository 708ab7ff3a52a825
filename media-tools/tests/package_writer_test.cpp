/*
 * Tests the package writer's parts one by one: the sealed config JSON and its parsing limits, the
 * sealed playlist and its segment entries, config encryption and sealing of single segment files.
 * The VerifyCommand fixture builds a package directly from these parts, sealing segments itself so
 * it can include entries the writer would refuse, then runs kelm-cli verify as a child process and
 * checks its exit status and standard error after each deliberate change to the package. Every
 * fixture test gets a fresh temporary folder, which is removed afterwards.
 */
#include "package_writer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace kelm {
namespace {

namespace fs = std::filesystem;

// A fixed 32-byte root nonce of multiples of 7, from 0 up to 217, so each value fits in a byte.
const RootNonce kNonce = [] {
    RootNonce n{};
    for (int i = 0; i < 32; ++i) n[i] = static_cast<std::uint8_t>(i * 7);
    return n;
}();

// Errors come back as "ERROR " plus the message, so the tables can compare failures and results as
// plain strings.
std::string config_tail(std::string_view control_json) {
    auto config = build_sealed_config_json(control_json, kNonce);
    if (!config) return "ERROR " + config.error();
    // Everything after the root nonce member, which the cases share.
    const std::string head = "{\"root_nonce\":\"" + encode_base64(kNonce) + "\",";
    EXPECT_EQ(config->substr(0, head.size()), head);
    return config->substr(head.size());
}

// Input that is not an object gives the defaults, and the whitelist keeps only its strings.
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

// Each fault is reported with the parse prefix; the parser's own message carries the line and
// column.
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
    // The outer object adds one level, so 511 brackets make 512 levels and pass, while 512
    // brackets make 513 and are refused.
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
    // 600 nested objects, closed properly, still exceed the limit.
    for (int i = 0; i < 600; ++i) objects += "{\"k\":";
    objects += "1" + std::string(600, '}');
    auto parsed = parse_json_text(objects);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), "nesting deeper than 512 levels");
}

// The seal line goes straight after the first line, CRLF becomes LF, and a final newline is added;
// empty input gives just the seal line.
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

// Lines are trimmed, and a line counts only if it ends in lowercase .ts and is not a comment; URLs
// and repeated entries are kept.
TEST(SegmentEntries, OnlyTrimmedTsLinesCount) {
    auto entries = read_segment_entries(
        "#EXTM3U\n  a_00000000.ts \r\n#b.ts\n\nc.TS\nhttp://x/d.ts\ne.ts.bak\n\tf.ts\na_00000000.ts\n");
    ASSERT_TRUE(entries.ok());
    EXPECT_EQ(*entries, (std::vector<std::string>{"a_00000000.ts", "http://x/d.ts", "f.ts", "a_00000000.ts"}));
    // A variant-stream tag marks a master playlist, which is refused.
    auto master = read_segment_entries("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nlow.m3u8\n");
    ASSERT_FALSE(master.ok());
    EXPECT_EQ(master.error(), "不支持的.m3u8格式: 主播放列表");
}

TEST(EncryptConfig, RefusesEmptyInputs) {
    EXPECT_EQ(encrypt_config("", "clip.m3u8").error(), "输入的JSON字符串不能为空");
    EXPECT_EQ(encrypt_config("{}", "").error(), "名称字符串不能为空");
    auto sealed = encrypt_config("{}", "clip.m3u8");
    ASSERT_TRUE(sealed.ok());
    // (2 + 16 + 2) / 3 is integer division, 20 / 3 = 6, so 24 characters are expected.
    EXPECT_EQ(sealed->size(), 4u * ((2 + 16 + 2) / 3));
}

// Each test gets its own folder from mkdtemp, removed with everything inside it after the test.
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

// One nonce is used for both files; the missing target folders are created, and each output is its
// input's size plus 16.
TEST_F(EncryptSegmentFile, SealsIntoThePackageFolderAndReportsMissingInput) {
    write_bytes(root_ / "empty.ts", "");
    write_bytes(root_ / "seg.ts", std::string(1000, 'x'));
    const Nonce12 nonce = derive_segment_nonce("seg.ts", kNonce);
    // The larger segment is sealed first, so a reused buffer that kept its old length would leave
    // stray bytes in the empty segment's output.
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
    // An empty segment still seals to 16 bytes that open correctly.
    EXPECT_TRUE(open_with_root_key(nonce, Bytes(empty.begin(), empty.end())).ok());

    // Called without a scratch buffer; a missing input is reported with its full path.
    auto missing = encrypt_segment_file(root_ / "gone.ts", root_ / "out", "gone.ts", nonce);
    EXPECT_EQ(missing.error(), "输入文件不存在: " + (root_ / "gone.ts").string());
}

// A package made with the library, read back by `kelm-cli verify`, then tampered with.
class VerifyCommand : public TempFolder {
protected:
    // Each package gets a fresh root nonce, so a segment taken from another package fails to open.
    fs::path make_package(const fs::path& folder, const std::vector<std::string>& segments) {
        fs::create_directories(folder);
        auto root_nonce = generate_root_nonce();
        EXPECT_TRUE(root_nonce.ok());
        std::string work = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
        for (const auto& name : segments) {
            // Sealed here rather than by the writer, so entries it would refuse can be made.
            const std::string plain = "plain bytes of " + name;
            auto sealed = seal_with_root_key(derive_segment_nonce(name, *root_nonce),
                                             Bytes(plain.begin(), plain.end()));
            EXPECT_TRUE(sealed.ok());
            write_bytes(folder / name, std::string(sealed->begin(), sealed->end()));
            work += "#EXTINF:1.0,\n" + name + "\n";
        }
        work += "#EXT-X-ENDLIST\n";
        auto config = build_sealed_config_json(R"({"domain_whitelist":["a.com"]})", *root_nonce);
        // The config is sealed for the name clip.m3u8, so the same playlist under another name
        // fails verification.
        auto sealed = encrypt_config(*config, "clip.m3u8");
        EXPECT_TRUE(sealed.ok());
        write_bytes(folder / "clip.m3u8", build_sealed_playlist(work, *sealed));
        return folder / "clip.m3u8";
    }

    // Runs verify; returns its exit status and what it wrote to standard error. A run
    // that hangs is killed after 20 s (status 137).
    std::pair<int, std::string> verify(const fs::path& playlist, const std::string& more = "") {
        const fs::path errors = root_ / "stderr.txt";
        const std::string command = std::string("timeout -s KILL 20 '") + KELM_CLI_PATH + "' verify '" +
                                    playlist.string() + "' " + more + " > /dev/null 2> '" + errors.string() + "'";
        const int status = std::system(command.c_str());
        return {WEXITSTATUS(status), read_bytes(errors)};
    }
};

TEST_F(VerifyCommand, AcceptsASoundPackageAndNamesEachTamper) {
    const fs::path playlist = make_package(root_ / "a", {"clip_00000000.ts", "clip_00000001.ts"});
    const fs::path other = make_package(root_ / "b", {"clip_00000000.ts"});
    EXPECT_EQ(verify(playlist).first, 0) << verify(playlist).second;
    // A report that cannot be written (the disk is full) is a failure, not a pass.
    const std::string full = std::string("'") + KELM_CLI_PATH + "' verify '" + playlist.string() +
                             "' > /dev/full 2> /dev/null";
    EXPECT_EQ(WEXITSTATUS(std::system(full.c_str())), 1);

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
             // Flips the lowest bit of one byte just after the seal tag.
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
             // 16 is the length of "clip_00000001.ts"; the new entry names a file that does not
             // exist.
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
        // Both files are restored after each change, so each case starts from the sound package.
        write_bytes(playlist, original);
        write_bytes(root_ / "a" / "clip_00000001.ts", segment);
    }
}

// Verify reads only regular files named plainly in the package folder, follows no
// link and answers every other entry, and a playlist cut short, with one failure line.
TEST_F(VerifyCommand, RefusesWhatIsNotAPlainFileOfACompletePackage) {
    fs::create_directories(root_ / "outside");
    // The third entry leads outside the folder; it is sealed for its exact text, so only refusing
    // the name keeps verify from reading it.
    const fs::path playlist =
        make_package(root_ / "a", {"clip_00000000.ts", "clip_00000001.ts", "../outside/clip_00000002.ts"});
    const std::string original = read_bytes(playlist);
    auto with_entry = [&](const std::string& entry) {
        std::string text = original;
        // 27 is the length of "../outside/clip_00000002.ts".
        text.replace(text.find("../outside/clip_00000002.ts"), 27, entry);
        write_bytes(playlist, text);
    };
    struct Case {
        const char* name;
        std::function<void()> apply;
        const char* expected;
    };
    const Case cases[] = {
        // Sealed for its entry text, so only refusing the entry keeps verify from reading it.
        {"entry leaving the folder", [] {}, "分片 ../outside/clip_00000002.ts 不是包目录中的文件名"},
        {"absolute entry", [&] { with_entry((root_ / "outside" / "clip_00000002.ts").string()); },
         "不是包目录中的文件名"},
        {"entry in a sub-folder", [&] { with_entry("sub/clip_00000002.ts"); }, "不是包目录中的文件名"},
        {"entry naming a folder",
         [&] {
             fs::create_directory(root_ / "a" / "dir.ts");
             with_entry("dir.ts");
         },
         "分片 dir.ts 无法读取: 是文件夹，不是普通文件"},
        {"entry naming a FIFO",
         [&] {
             ASSERT_EQ(mkfifo((root_ / "a" / "pipe.ts").c_str(), 0600), 0);
             with_entry("pipe.ts");
         },
         "分片 pipe.ts 无法读取: 不是普通文件"},
        {"entry naming a link to its own sealed file elsewhere",
         [&] {
             // The sealed file moves outside and a link takes its place; the third entry is
             // swapped to a plain file, so the failure must come from the link.
             fs::rename(root_ / "a" / "clip_00000001.ts", root_ / "outside" / "clip_00000001.ts");
             fs::create_symlink(root_ / "outside" / "clip_00000001.ts", root_ / "a" / "clip_00000001.ts");
             with_entry("clip_00000000.ts");
         },
         "分片 clip_00000001.ts 无法读取: 是符号链接，不是普通文件"},
        {"playlist without its end tag",
         [&] {
             std::string text = original;
             text.erase(text.find("#EXT-X-ENDLIST"));
             write_bytes(playlist, text);
         },
         "播放列表不完整: 缺少 #EXT-X-ENDLIST"},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        test_case.apply();
        const auto [status, message] = verify(playlist);
        EXPECT_EQ(status, 1) << message;
        EXPECT_NE(message.find(test_case.expected), std::string::npos) << message;
        // Each failure is reported on exactly one line.
        EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
        write_bytes(playlist, original);
    }

    // The playlist itself must be a regular file too.
    ASSERT_EQ(mkfifo((root_ / "pipe.m3u8").c_str(), 0600), 0);
    fs::create_directory(root_ / "dir.m3u8");
    for (const char* name : {"pipe.m3u8", "dir.m3u8"}) {
        const auto [status, message] = verify(root_ / name);
        EXPECT_EQ(status, 1) << name << ": " << message;
        EXPECT_NE(message.find("读取播放列表失败"), std::string::npos) << message;
    }
}

// Decrypted segments are never written through a link planted in the target folder.
TEST_F(VerifyCommand, DecryptToFollowsNoLink) {
    // A link planted at the output name makes the decryption fail and leaves its target untouched;
    // once the link is removed, the same command succeeds and writes the plain bytes.
    const fs::path playlist = make_package(root_ / "a", {"clip_00000000.ts"});
    fs::create_directories(root_ / "plain");
    write_bytes(root_ / "victim", "keep me");
    fs::create_symlink(root_ / "victim", root_ / "plain" / "clip_00000000.ts");
    const auto [status, message] = verify(playlist, "--decrypt-to '" + (root_ / "plain").string() + "'");
    EXPECT_EQ(status, 1) << message;
    EXPECT_EQ(read_bytes(root_ / "victim"), "keep me");

    fs::remove(root_ / "plain" / "clip_00000000.ts");
    EXPECT_EQ(verify(playlist, "--decrypt-to '" + (root_ / "plain").string() + "'").first, 0);
    EXPECT_EQ(read_bytes(root_ / "plain" / "clip_00000000.ts"), "plain bytes of clip_00000000.ts");
}

}  // namespace
}  // namespace kelm
