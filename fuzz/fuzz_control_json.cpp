// Control JSON to sealed configuration: what is accepted is sealed, opens again and
// parses back to the values the configuration takes from the control JSON.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "modules/ciphers.h"
#include "package_writer.h"

namespace {

using nlohmann::json;
using namespace kelm;

const RootNonce kRootNonce = [] {
    RootNonce nonce{};
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i * 37 + 1);
    return nonce;
}();

// The members the configuration rules take from a control JSON.
json expected_member(const json& control, const char* key, const json& fallback) {
    if (!control.is_object()) return fallback;
    auto found = control.find(key);
    return found == control.end() ? fallback : *found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view control_text(reinterpret_cast<const char*>(data), size);
    auto control = parse_json_text(control_text);
    auto config = build_sealed_config_json(control_text, kRootNonce);
    // A control JSON that reads is always written: the reader's bounds cover the writer's.
    FUZZ_CHECK(config.ok() == control.ok());
    if (!config) {
        FUZZ_CHECK(config.error().starts_with("解析控制JSON失败: "));
        return 0;
    }

    const std::string head = "{\"root_nonce\":\"" + encode_base64(kRootNonce) + "\",\"domain_whitelist\":";
    FUZZ_CHECK(config->starts_with(head));
    FUZZ_CHECK(config->find_first_of("\n\r") == std::string::npos);
    auto back = parse_json_text(*config);
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(back->is_object() && back->size() == 4);

    json whitelist = json::array();
    const json listed = expected_member(*control, "domain_whitelist", json::array());
    if (listed.is_array()) {
        for (const auto& element : listed) {
            if (element.is_string()) whitelist.push_back(element);
        }
    }
    FUZZ_CHECK((*back)["domain_whitelist"] == whitelist);
    FUZZ_CHECK((*back)["auth_time"] == expected_member(*control, "auth_time", nullptr));
    FUZZ_CHECK((*back)["other_info"] == expected_member(*control, "other_info", json::object()));

    // Sealed under the playlist name, it opens to the very same text.
    auto sealed = encrypt_config(*config, "clip.m3u8");
    FUZZ_CHECK(sealed.ok());
    auto sealed_bytes = decode_base64(*sealed);
    FUZZ_CHECK(sealed_bytes.ok());
    auto opened = open_with_root_key(derive_config_nonce("clip.m3u8"), *sealed_bytes);
    FUZZ_CHECK(opened.ok());
    FUZZ_CHECK(std::string(opened->begin(), opened->end()) == *config);
    return 0;
}
