#include "modules/obfuscation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

#include "modules/ciphers.h"
#include "test_hex.h"

namespace kelm {
namespace {

TEST(SboxFold, EveryInputFoldsToZeroWithTheAesTable) {
    // Each half of the AES S-box ORs to 0xFF, so the complement is always 0 and the
    // fallback byte is never taken.
    for (int x = 0; x < 256; ++x) EXPECT_EQ(sbox_fold(static_cast<std::uint8_t>(x), 0x42), 0) << x;
}

TEST(MixRounds, MatchesAnIndependentReference) {
    KeyState state{};
    for (int i = 0; i < 32; ++i) state[i] = static_cast<std::uint8_t>(i);
    mix_rounds(state, 4, MixParams{0x5A, 3, 13});
    EXPECT_EQ(to_hex(state), "da3352334bd03879a0721ea2648921a38ada904790ab32668b034fd9417d55b8");
}

#ifdef KELM_DEFAULT_SEED_KEY_SHA256
TEST(BuildRootKey, MatchesTheReferenceForTheDevelopmentSeed) {
    // Only the key's digest is written here, so no test binary holds the key itself.
    KeyState key = build_root_key();
    EXPECT_EQ(to_hex(sha256(std::span<const std::uint8_t>(key))), KELM_DEFAULT_SEED_KEY_SHA256);
    secure_wipe(key);
}
#endif

TEST(BuildRootKey, SameOnEveryThread) {
    const KeyState first = build_root_key();
    std::vector<KeyState> results(8);
    std::vector<std::thread> threads;
    for (auto& slot : results) {
        threads.emplace_back([&slot] {
            for (int i = 0; i < 200; ++i) slot = build_root_key();
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& key : results) EXPECT_EQ(key, first);
}

// Scans every executable, library and object file of the build for the key's bytes.
TEST(BuildRootKey, NoBuiltBinaryHoldsTheKey) {
    const KeyState key = build_root_key();
    const std::boyer_moore_searcher searcher(key.begin(), key.end());
    int scanned = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(KELM_BUILD_DIR)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream file(entry.path(), std::ios::binary);
        char magic[8] = {};
        file.read(magic, sizeof magic);
        const bool elf = std::equal(magic, magic + 4, "\x7f" "ELF");
        const bool archive = std::equal(magic, magic + 8, "!<arch>\n");
        if (!elf && !archive) continue;
        file.seekg(0);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(std::search(bytes.begin(), bytes.end(), searcher), bytes.end()) << entry.path();
        ++scanned;
    }
    EXPECT_GT(scanned, 3);
}

}  // namespace
}  // namespace kelm
