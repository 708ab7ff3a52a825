// Reading a package as verify does: a playlist (sealed here when the input asks, so
// the reading gets past the seal) and segment bytes that are sealed correctly, are
// arbitrary, or cannot be read. A package whose every part is sound must read
// back whole; anything else must fail; no non-plain entry is ever read.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz_check.h"
#include "package_reader.h"
#include "package_writer.h"

namespace {

using namespace kelm;

// The bytes that read_segment hands back for one distinct entry, and the text that the reader must
// produce when it opens them.
struct Segment {
    Bytes sealed;
    std::string plain;  // empty when the bytes are not a sound seal
    bool readable = true;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string name = input.ConsumeBool() ? std::string("clip.m3u8") : input.ConsumeRandomLengthString(40);
    const bool seal = input.ConsumeBool();
    // The nonce starts at zero and takes as many input bytes as remain, so a short input gives a
    // nonce that is partly zero.
    RootNonce root_nonce{};
    const auto nonce_bytes = input.ConsumeBytes<std::uint8_t>(root_nonce.size());
    std::copy(nonce_bytes.begin(), nonce_bytes.end(), root_nonce.begin());
    const std::string control = input.ConsumeRandomLengthString(300);
    const std::string work = input.ConsumeRandomLengthString(3000);

    // Only a playlist sealed here can be expected to read; an unsealed one never is.
    bool sound = seal;
    std::string playlist = work;
    if (seal) {
        auto config = build_sealed_config_json(control, root_nonce);
        // If the configuration is refused, the raw control text is sealed instead. The playlist
        // still gets a seal line, but the package is marked unsound.
        auto sealed = encrypt_config(config ? *config : control, name);
        sound = config.ok() && sealed.ok();
        playlist = build_sealed_playlist(work, sealed ? *sealed : control);
    }

    std::map<std::string, Segment> segments;
    auto entries = read_segment_entries(playlist);
    sound = sound && entries.ok();
    if (entries) {
        for (const std::string& entry : *entries) {
            // A repeated entry reuses the Segment made the first time and draws no more input, so
            // every listing of that name gets the same bytes.
            if (segments.count(entry) != 0) continue;
            Segment& segment = segments[entry];
            sound = sound && is_plain_segment_name(entry);
            // 0 seals known text under the nonce derived from the entry, 1 gives between 0 and 64
            // arbitrary bytes, and 2 makes the read fail; only case 0 keeps the package sound.
            switch (input.ConsumeIntegralInRange<int>(0, 2)) {
                case 0: {
                    segment.plain = "plain " + entry;
                    auto sealed = seal_with_root_key(derive_segment_nonce(entry, root_nonce),
                                                     Bytes(segment.plain.begin(), segment.plain.end()));
                    FUZZ_CHECK(sealed.ok());
                    segment.sealed = *sealed;
                    break;
                }
                case 1:
                    segment.sealed = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 64));
                    sound = false;
                    break;
                default:
                    segment.readable = false;
                    sound = false;
            }
        }
    }
    const auto lines = split_playlist_lines(playlist);
    // A sound package must also contain a line that, once trimmed, is exactly the end-list tag.
    sound = sound && std::any_of(lines.begin(), lines.end(),
                                 [](std::string_view line) { return trim_white_space(line) == kEndListTag; });

    std::size_t told = 0;
    PackageReading reading;
    // The reader may ask only for plain names, and only for names the playlist lists.
    reading.read_segment = [&](const std::string& entry) -> Result<Bytes> {
        FUZZ_CHECK(is_plain_segment_name(entry));
        auto found = segments.find(entry);
        FUZZ_CHECK(found != segments.end());
        if (!found->second.readable) return fail("absent");
        return found->second.sealed;
    };
    reading.on_config = [&](std::string_view config) {
        auto parsed = parse_json_text(config);
        FUZZ_CHECK(parsed.ok() && parsed->is_object() && parsed->contains("root_nonce"));
    };
    reading.on_segment = [&](const std::string& entry, const Bytes& plain) -> Status {
        // on_segment must be called in playlist order, once for each listed entry, repeats
        // included, and only for segments sealed in case 0.
        FUZZ_CHECK(entries.ok() && told < entries->size() && (*entries)[told] == entry);
        const Segment& segment = segments.at(entry);
        FUZZ_CHECK(!segment.plain.empty() && std::string(plain.begin(), plain.end()) == segment.plain);
        ++told;
        return {};
    };
    auto read = read_package(playlist, name, reading);
    // Soundness forces success, and success forces every entry to have been reported.
    if (sound) FUZZ_CHECK(read.ok());
    if (read.ok()) FUZZ_CHECK(entries.ok() && told == entries->size());
    return 0;
}
