/*
 * Wraps OpenSSL's EVP interface for SHA-256, AES-256-GCM sealing and opening, nonce derivation and
 * Base64. Sealed data is the ciphertext followed by a kGcmTagSize-byte tag; whole-buffer and
 * in-place forms share one sealing routine. The root-key functions build the key for each call and
 * wipe it right after. `StreamSealer` keeps one cipher context across `update` calls, and `finish`
 * consumes it to produce the tag, after which both calls fail. Segment nonces come from a random
 * root nonce and the segment name, config nonces from the playlist name alone.
 */
#include "modules/ciphers.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>

#include "modules/obfuscation.h"
#include "modules/secure_random.h"

namespace kelm {
namespace {

// Lets unique_ptr free the cipher context on every return path.
struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// OpenSSL's own short description of its most recent error.
std::string openssl_error(const char* fallback) {
    // ERR_get_error takes the oldest queued error; the rest are cleared so a later call cannot
    // report a stale one.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : fallback;
}

// EVP update calls take an int length; longer inputs go through in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

}  // namespace

// Null or zero-length input is skipped; OPENSSL_cleanse is not removed by the optimiser the way a
// plain memset can be.
void secure_wipe(void* data, std::size_t size) {
    if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

Digest sha256(std::span<const std::uint8_t> data) {
    Digest digest{};
    unsigned int length = 0;
    // EVP_Digest with SHA-256 cannot fail on valid arguments.
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

Digest sha256(std::string_view text) {
    return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// 32 random bytes are hashed into the nonce and then wiped; a failure of the random source is
// passed on unchanged.
Result<RootNonce> generate_root_nonce() {
    std::array<std::uint8_t, 32> random{};
    if (auto filled = fill_secure_random(random); !filled) return std::move(filled).take_error();
    const RootNonce nonce = sha256(std::span<const std::uint8_t>(random));
    secure_wipe(random);
    return nonce;
}

// The nonce is the first 12 bytes of SHA-256(root nonce followed by SHA-256(name)); it is
// deterministic, so the same root and name give the same nonce when opening.
Nonce12 derive_segment_nonce(std::string_view segment_name, const RootNonce& root_nonce) {
    const Digest name_digest = sha256(segment_name);
    std::array<std::uint8_t, 64> joined{};
    std::copy(root_nonce.begin(), root_nonce.end(), joined.begin());
    std::copy(name_digest.begin(), name_digest.end(), joined.begin() + 32);
    const Digest digest = sha256(std::span<const std::uint8_t>(joined));
    Nonce12 nonce{};
    std::copy_n(digest.begin(), nonce.size(), nonce.begin());
    return nonce;
}

// Depends on the playlist name alone: SHA-256 applied twice, then truncated to 12 bytes.
Nonce12 derive_config_nonce(std::string_view playlist_name) {
    const Digest inner = sha256(playlist_name);
    const Digest outer = sha256(std::span<const std::uint8_t>(inner));
    Nonce12 nonce{};
    std::copy_n(outer.begin(), nonce.size(), nonce.begin());
    return nonce;
}

// The buffer holds the plaintext followed by kGcmTagSize spare bytes; on success the plaintext is
// replaced by ciphertext and the spare bytes by the tag. A buffer shorter than the tag is refused.
Status seal_aes256gcm_in_place(std::span<const std::uint8_t, 32> key, const Nonce12& nonce,
                               std::span<std::uint8_t> buffer) {
    if (buffer.size() < kGcmTagSize) return fail("buffer has no room for the authentication tag");
    const std::size_t length = buffer.size() - kGcmTagSize;
    if (length > kMaxSealedPlaintext) return fail("plaintext too long for AES-256-GCM");
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context) return fail(openssl_error("cipher context allocation failed"));
    // The cipher is chosen first, then the nonce length, and only then key and nonce, since the
    // nonce length must be set before the nonce is given.
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
        return fail(openssl_error("cipher initialisation failed"));
    }
    // GCM is a stream mode: each piece's output has the piece's length, so the
    // ciphertext can overwrite the plaintext as it goes.
    for (std::size_t offset = 0; offset < length; offset += kChunk) {
        // kChunk is 2^30, so each piece fits in an int.
        const int piece = static_cast<int>(std::min(kChunk, length - offset));
        int out = 0;
        if (EVP_EncryptUpdate(context.get(), buffer.data() + offset, &out, buffer.data() + offset, piece) != 1 ||
            out != piece) {
            return fail(openssl_error("encryption failed"));
        }
    }
    int out = 0;
    // GCM's final step emits no bytes; any output count other than 0 counts as failure.
    if (EVP_EncryptFinal_ex(context.get(), buffer.data() + length, &out) != 1 || out != 0) {
        return fail(openssl_error("encryption failed"));
    }
    // The tag is written into the spare bytes after the ciphertext.
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                            buffer.data() + length) != 1) {
        return fail(openssl_error("reading the authentication tag failed"));
    }
    return {};
}

// On failure the copy is wiped, since it still holds plaintext or partly encrypted data.
Result<Bytes> seal_aes256gcm(std::span<const std::uint8_t, 32> key, const Nonce12& nonce,
                             std::span<const std::uint8_t> plaintext) {
    if (plaintext.size() > kMaxSealedPlaintext) return fail("plaintext too long for AES-256-GCM");
    Bytes sealed(plaintext.size() + kGcmTagSize);
    std::copy(plaintext.begin(), plaintext.end(), sealed.begin());
    if (auto done = seal_aes256gcm_in_place(key, nonce, sealed); !done) {
        secure_wipe(sealed);
        return done.take_error();
    }
    return sealed;
}

// Plaintext is returned only when the tag matches; on every failure the partial plaintext is wiped
// first.
Result<Bytes> open_aes256gcm(std::span<const std::uint8_t, 32> key, const Nonce12& nonce,
                             std::span<const std::uint8_t> sealed) {
    if (sealed.size() < kGcmTagSize) return fail("sealed data shorter than the authentication tag");
    const std::size_t length = sealed.size() - kGcmTagSize;
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context) return fail(openssl_error("cipher context allocation failed"));
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
        return fail(openssl_error("cipher initialisation failed"));
    }
    Bytes plain(length);
    std::size_t written = 0;
    for (std::size_t offset = 0; offset < length; offset += kChunk) {
        const int piece = static_cast<int>(std::min(kChunk, length - offset));
        int out = 0;
        if (EVP_DecryptUpdate(context.get(), plain.data() + written, &out, sealed.data() + offset, piece) != 1) {
            secure_wipe(plain);
            return fail(openssl_error("decryption failed"));
        }
        written += static_cast<std::size_t>(out);
    }
    // The tag goes into a local array because the control call takes a non-const pointer while
    // `sealed` is const.
    std::array<std::uint8_t, kGcmTagSize> tag{};
    std::copy_n(sealed.data() + length, kGcmTagSize, tag.begin());
    int out = 0;
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(context.get(), plain.data() + written, &out) != 1) {
        // The queued OpenSSL error is dropped and a single message used, whether the tag was wrong
        // or the call failed.
        ERR_clear_error();
        secure_wipe(plain);
        return fail("authentication failed");
    }
    return plain;
}

// The key is wiped whether or not sealing succeeded.
Result<Bytes> seal_with_root_key(const Nonce12& nonce, std::span<const std::uint8_t> plaintext) {
    KeyState key = build_root_key();
    auto sealed = seal_aes256gcm(key, nonce, plaintext);
    secure_wipe(key);
    return sealed;
}

Status seal_in_place_with_root_key(const Nonce12& nonce, std::span<std::uint8_t> buffer) {
    KeyState key = build_root_key();
    auto sealed = seal_aes256gcm_in_place(key, nonce, buffer);
    secure_wipe(key);
    return sealed;
}

Result<Bytes> open_with_root_key(const Nonce12& nonce, std::span<const std::uint8_t> sealed) {
    KeyState key = build_root_key();
    auto plain = open_aes256gcm(key, nonce, sealed);
    secure_wipe(key);
    return plain;
}

Result<StreamSealer> StreamSealer::begin(const Nonce12& nonce) {
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context) return fail(openssl_error("cipher context allocation failed"));
    KeyState key = build_root_key();
    // The key is wiped before `ready` is checked, so it is wiped on both paths; the context passes
    // to the object only on success.
    const bool ready =
        EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) == 1;
    secure_wipe(key);
    if (!ready) return fail(openssl_error("cipher initialisation failed"));
    return StreamSealer(context.release());
}

// The moved-from object holds a null context, so its `update` and `finish` report an already
// sealed stream and its destructor frees nothing.
StreamSealer::StreamSealer(StreamSealer&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), sealed_(other.sealed_) {}

StreamSealer& StreamSealer::operator=(StreamSealer&& other) noexcept {
    if (this != &other) {
        EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(context_));
        context_ = std::exchange(other.context_, nullptr);
        sealed_ = other.sealed_;
    }
    return *this;
}

StreamSealer::~StreamSealer() {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(std::exchange(context_, nullptr)));
}

Status StreamSealer::update(std::span<std::uint8_t> buffer) {
    auto* context = static_cast<EVP_CIPHER_CTX*>(context_);
    if (context == nullptr) return fail("the stream is already sealed");
    // The running total over all calls stays within kMaxSealedPlaintext; the check subtracts
    // rather than adds so the sum cannot overflow, since sealed_ never exceeds the limit.
    if (buffer.size() > kMaxSealedPlaintext - sealed_) return fail("plaintext too long for AES-256-GCM");
    for (std::size_t offset = 0; offset < buffer.size(); offset += kChunk) {
        const int piece = static_cast<int>(std::min(kChunk, buffer.size() - offset));
        int out = 0;
        if (EVP_EncryptUpdate(context, buffer.data() + offset, &out, buffer.data() + offset, piece) != 1 ||
            out != piece) {
            return fail(openssl_error("encryption failed"));
        }
    }
    sealed_ += buffer.size();
    return {};
}

Result<std::array<std::uint8_t, kGcmTagSize>> StreamSealer::finish() {
    // The context is taken out before anything else, so `finish` works at most once, even when it
    // fails, and the context is freed on return.
    CipherContext context(static_cast<EVP_CIPHER_CTX*>(std::exchange(context_, nullptr)));
    if (!context) return fail("the stream is already sealed");
    std::array<std::uint8_t, kGcmTagSize> tag{};
    int out = 0;
    if (EVP_EncryptFinal_ex(context.get(), tag.data(), &out) != 1 || out != 0 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) != 1) {
        return fail(openssl_error("encryption failed"));
    }
    return tag;
}

std::string encode_base64(std::span<const std::uint8_t> data) {
    std::string text;
    // EVP_EncodeBlock takes an int length; whole groups of 3 bytes go through per piece.
    constexpr std::size_t kPiece = 3 * (std::size_t{1} << 28);
    // The extra condition runs the loop once for empty input, producing an empty string; the break
    // below ends it.
    for (std::size_t offset = 0; offset < data.size() || (offset == 0 && data.empty()); offset += kPiece) {
        const std::size_t piece = std::min(kPiece, data.size() - offset);
        const std::size_t start = text.size();
        // Four characters per three bytes rounded up, plus one for the terminator EVP_EncodeBlock
        // writes, trimmed after; 4 bytes reserve 9 and keep 8. Pieces other than the last are
        // multiples of 3, so no padding appears mid-text.
        text.resize(start + 4 * ((piece + 2) / 3) + 1);
        const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + start),
                                           data.data() + offset, static_cast<int>(piece));
        text.resize(start + static_cast<std::size_t>(length));
        if (data.empty()) break;
    }
    return text;
}

Result<Bytes> decode_base64(std::string_view text) {
    // Text with whitespace, line breaks or missing padding is refused here.
    if (text.size() % 4 != 0) return fail("Base64 text length is not a multiple of 4");
    if (text.size() > INT_MAX) return fail("Base64 text too long");
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                              c == '+' || c == '/';
        // "=" is allowed only in the last two places, and in the second-to-last only if the last
        // is also "="; "QQ==" passes, "Q=Q=" fails.
        const bool padding = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
        if (!alphabet && !padding) return fail("invalid Base64 character at offset " + std::to_string(i));
    }
    // EVP_DecodeBlock writes three bytes for every four characters, padding included.
    Bytes bytes(text.size() / 4 * 3);
    const int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0) return fail("invalid Base64 text");
    // EVP_DecodeBlock counts the bytes that stand for "=" padding; drop them.
    std::size_t padding = 0;
    // "QQ==" decodes to 3 bytes with 2 of padding, leaving 1; a non-empty text is at least 4 long
    // here, so the index is valid.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    bytes.resize(static_cast<std::size_t>(length) - padding);
    return bytes;
}

}  // namespace kelm
