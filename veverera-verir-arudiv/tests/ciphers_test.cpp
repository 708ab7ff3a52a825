/*
 * Checks the cipher helpers against fixed answers and against each other. It covers AES-256-GCM
 * known answers with a round trip and a tamper check, and confirms that StreamSealer in pieces of
 * any size matches a whole seal and refuses use after finish. It also tests SHA-256 and Base64
 * known answers and strict decoding, pins nonce derivation to fixed values and to its inputs, and
 * checks root-nonce freshness and size plus seal sizes under the root key.
 */
#include "modules/ciphers.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

#include "test_hex.h"

namespace kelm {
namespace {

// Fields are hex text; the expected sealed output is the ciphertext followed by the tag, which is
// the layout seal_aes256gcm returns.
struct GcmVector {
    const char* key;
    const char* iv;
    const char* plaintext;
    const char* ciphertext;
    const char* tag;
};

// AES-256-GCM known answers (256-bit keys, 96-bit IVs, no associated data).
const GcmVector kGcmVectors[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0"
     "de657ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393b"
     "a7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
};

TEST(Aes256Gcm, KnownAnswersSealAndOpen) {
    for (const auto& v : kGcmVectors) {
        SCOPED_TRACE(v.plaintext);
        const auto key = from_hex(v.key);
        const auto iv = from_hex(v.iv);
        Nonce12 nonce{};
        std::copy(iv.begin(), iv.end(), nonce.begin());
        const auto plain = from_hex(v.plaintext);
        // The fixed-extent span needs at least 32 bytes, which the 64-digit key provides.
        auto sealed = seal_aes256gcm(std::span<const std::uint8_t, 32>(key.data(), 32), nonce, plain);
        ASSERT_TRUE(sealed.ok()) << sealed.error();
        EXPECT_EQ(to_hex(*sealed), std::string(v.ciphertext) + v.tag);

        auto opened = open_aes256gcm(std::span<const std::uint8_t, 32>(key.data(), 32), nonce, *sealed);
        ASSERT_TRUE(opened.ok()) << opened.error();
        EXPECT_EQ(*opened, plain);

        // Any changed byte fails verification.
        auto tampered = *sealed;
        // This flips the low bit of the middle byte. Index 8 of 16 and index 16 of 32 lie in the
        // tag for the first two vectors, while index 40 of 80 lies in the ciphertext for the
        // third.
        tampered[tampered.size() / 2] ^= 0x01;
        EXPECT_FALSE(open_aes256gcm(std::span<const std::uint8_t, 32>(key.data(), 32), nonce, tampered).ok());
    }
}

// Sealing a stream in pieces of any size gives what sealing it whole gives.
TEST(StreamSealer, PiecesMatchWholeSeal) {
    Bytes plain(70000);
    // 70000 is not a multiple of 15 or 4096, so those runs end with short pieces of 10 and 368
    // bytes.
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    const Nonce12 nonce = derive_segment_nonce("clip_00000003.ts", RootNonce{1, 2, 3});
    auto whole = seal_with_root_key(nonce, plain);
    ASSERT_TRUE(whole.ok()) << whole.error();
    for (std::size_t piece : {std::size_t{1}, std::size_t{15}, std::size_t{4096}, plain.size()}) {
        SCOPED_TRACE(piece);
        auto sealer = StreamSealer::begin(nonce);
        ASSERT_TRUE(sealer.ok()) << sealer.error();
        Bytes out = plain;
        for (std::size_t at = 0; at < out.size(); at += piece) {
            const std::size_t length = std::min(piece, out.size() - at);
            ASSERT_TRUE(sealer->update(std::span<std::uint8_t>(out.data() + at, length)).ok());
        }
        auto tag = sealer->finish();
        ASSERT_TRUE(tag.ok()) << tag.error();
        // Appending the tag gives the ciphertext-then-tag layout of seal_with_root_key.
        out.insert(out.end(), tag->begin(), tag->end());
        EXPECT_EQ(out, *whole);
        // Once finished, the stream takes no more.
        Bytes more(4);
        EXPECT_FALSE(sealer->update(more).ok());
        EXPECT_FALSE(sealer->finish().ok());
    }
    // An empty stream is sealed like empty data.
    auto sealer = StreamSealer::begin(nonce);
    ASSERT_TRUE(sealer.ok());
    auto tag = sealer->finish();
    // Empty plaintext seals to the 16-byte tag alone, so the two must match byte for byte.
    auto empty = seal_with_root_key(nonce, {});
    ASSERT_TRUE(tag.ok() && empty.ok());
    EXPECT_EQ(Bytes(tag->begin(), tag->end()), *empty);
}

TEST(Sha256, KnownAnswers) {
    EXPECT_EQ(to_hex(sha256(std::string_view(""))),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(to_hex(sha256(std::string_view("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Base64, Rfc4648VectorsBothWays) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        const std::string_view text(plain);
        const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        EXPECT_EQ(encode_base64(bytes), encoded);
        auto decoded = decode_base64(encoded);
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
    }
    // The URL-safe alphabet, white space and bad padding are refused.
    for (const char* bad : {"Zm9v-g==", "Zm9 vYg=", "Zg=", "Z===", "=Zg="}) {
        EXPECT_FALSE(decode_base64(bad).ok()) << bad;
    }
    const std::array<std::uint8_t, 2> high{0xFB, 0xFF};
    // 0xFB 0xFF encodes to the alphabet's last two characters plus one '=' for the two-byte tail.
    EXPECT_EQ(encode_base64(high), "+/8=");
}

// Fixed expected values pin the exact hashing layout, so any change in how the name and root nonce
// are combined shows up here.
TEST(Nonces, MatchValuesComputedWithAnIndependentTool) {
    RootNonce counting{};
    for (int i = 0; i < 32; ++i) counting[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(to_hex(derive_segment_nonce("clip_00000000.ts", counting)), "a06e4c8e4704cf3255f1668a");
    EXPECT_EQ(to_hex(derive_segment_nonce("片段_00000001.ts", RootNonce{})), "5aea77405bfbc333b04797af");
    EXPECT_EQ(to_hex(derive_config_nonce("clip.m3u8")), "703b2de1c3a0affb60d82c4b");
}

// Changing one letter's case, one digit or one root-nonce bit must each give a different nonce,
// while identical inputs must give the same one.
TEST(Nonces, SegmentNonceDependsOnExactNameAndRootNonce) {
    RootNonce a{};
    RootNonce b{};
    b[31] = 1;
    const auto base = derive_segment_nonce("clip_00000000.ts", a);
    EXPECT_EQ(base, derive_segment_nonce("clip_00000000.ts", a));
    EXPECT_NE(base, derive_segment_nonce("clip_00000000.ts", b));
    EXPECT_NE(base, derive_segment_nonce("Clip_00000000.ts", a));
    EXPECT_NE(base, derive_segment_nonce("clip_00000001.ts", a));
}

TEST(RootNonce, IsFreshAndEncodesTo44Characters) {
    std::set<RootNonce> seen;
    for (int i = 0; i < 16; ++i) {
        auto nonce = generate_root_nonce();
        ASSERT_TRUE(nonce.ok()) << nonce.error();
        const std::string text = encode_base64(*nonce);
        // 32 bytes are 10 full groups of 3 plus 2 left over, so the encoding is 4*11 = 44
        // characters ending in one '='.
        EXPECT_EQ(text.size(), 44u);
        EXPECT_EQ(text.back(), '=');
        EXPECT_NE(text[42], '=');
        seen.insert(*nonce);
    }
    // A repeat among the 16 draws would leave fewer than 16 entries in the set.
    EXPECT_EQ(seen.size(), 16u);
}

TEST(SealWithRootKey, SizesAndRoundTrip) {
    const Nonce12 nonce = derive_config_nonce("clip.m3u8");
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
        std::vector<std::uint8_t> plain(n, 0xA5);
        auto sealed = seal_with_root_key(nonce, plain);
        ASSERT_TRUE(sealed.ok()) << sealed.error();
        EXPECT_EQ(sealed->size(), n + 16);
        // Base64 of n + 16 bytes is 4*ceil((n + 16)/3) characters: n = 0 gives 24 and n = 17 gives
        // 44.
        EXPECT_EQ(encode_base64(*sealed).size(), 4 * ((n + 16 + 2) / 3));
        auto opened = open_with_root_key(nonce, *sealed);
        ASSERT_TRUE(opened.ok());
        EXPECT_EQ(*opened, plain);
        // Another playlist's nonce must fail the tag check.
        EXPECT_FALSE(open_with_root_key(derive_config_nonce("other.m3u8"), *sealed).ok());
    }
}

}  // namespace
}  // namespace kelm
