// Playlist rewriting and sealing: the sealed playlist keeps the work playlist's
// first line and segment entries, carries the seal line second, ends with a line
// feed, and its configuration opens when it is read back as a package.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "package_reader.h"
#include "package_writer.h"

namespace {

using namespace kelm;

const std::string& sealed_config() {
    static const std::string text = [] {
        RootNonce nonce{};
        nonce.fill(7);
        auto config = build_sealed_config_json(R"({"domain_whitelist":["a.com"]})", nonce);
        FUZZ_CHECK(config.ok());
        auto sealed = encrypt_config(*config, "clip.m3u8");
        FUZZ_CHECK(sealed.ok());
        return *sealed;
    }();
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view work(reinterpret_cast<const char*>(data), size);
    const std::string out = build_sealed_playlist(work, sealed_config());

    const auto in_lines = split_playlist_lines(work);
    const auto out_lines = split_playlist_lines(out);
    FUZZ_CHECK(!out.empty() && out.back() == '\n');
    FUZZ_CHECK(out_lines.size() == in_lines.size() + 1);
    const std::string seal_line = std::string(kSealTag) + " " + sealed_config();
    if (in_lines.empty()) {
        FUZZ_CHECK(out == seal_line + "\n");
    } else {
        FUZZ_CHECK(out_lines[1] == seal_line);
        FUZZ_CHECK(trim_white_space(out_lines[0]) == trim_white_space(in_lines[0]));
    }

    auto in_entries = read_segment_entries(work);
    auto out_entries = read_segment_entries(out);
    FUZZ_CHECK(in_entries.ok() == out_entries.ok());
    if (in_entries.ok()) FUZZ_CHECK(*in_entries == *out_entries);

    // Read back, the seal opens: any fault lies past the configuration.
    PackageReading reading;
    bool config_opened = false;
    reading.on_config = [&](std::string_view) { config_opened = true; };
    reading.read_segment = [](const std::string&) -> Result<Bytes> { return fail("absent"); };
    auto read = read_package(out, "clip.m3u8", reading);
    // (A work playlist with no line gives the seal line alone, as line 1, which a
    // reader looking at line 2 refuses; FFmpeg never writes an empty playlist.)
    if (!in_lines.empty()) FUZZ_CHECK(config_opened);
    if (read.ok()) FUZZ_CHECK(in_entries.ok() && in_entries->empty());
    return 0;
}
