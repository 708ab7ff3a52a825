// Nonces, sealing under the root key, digests and Base64. AES-256-GCM, SHA-256
// and Base64 come from OpenSSL; nothing of them is written here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/result.h"

namespace kelm {

using RootNonce = std::array<std::uint8_t, 32>;
using Nonce12 = std::array<std::uint8_t, 12>;
using Digest = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kGcmTagSize = 16;
// Longest plaintext that is sealed in one piece (64 GiB).
inline constexpr std::uint64_t kMaxSealedPlaintext = std::uint64_t{1} << 36;

Digest sha256(std::span<const std::uint8_t> data);
Digest sha256(std::string_view text);

// SHA-256 of 32 bytes from the system's secure random source.
Result<RootNonce> generate_root_nonce();

// First 12 bytes of SHA-256(root nonce || SHA-256(segment name)).
Nonce12 derive_segment_nonce(std::string_view segment_name, const RootNonce& root_nonce);

// First 12 bytes of SHA-256(SHA-256(playlist name)).
Nonce12 derive_config_nonce(std::string_view playlist_name);

// AES-256-GCM under the given key, no associated data: ciphertext then 16-byte tag.
Result<Bytes> seal_aes256gcm(std::span<const std::uint8_t, 32> key, const Nonce12& nonce,
                             std::span<const std::uint8_t> plaintext);
// The same in place: buffer holds the plaintext followed by room for the tag
// (buffer.size() = plaintext length + 16); the ciphertext replaces the plaintext.
Status seal_aes256gcm_in_place(std::span<const std::uint8_t, 32> key, const Nonce12& nonce,
                               std::span<std::uint8_t> buffer);
// Checks the tag and returns the plaintext.
Result<Bytes> open_aes256gcm(std::span<const std::uint8_t, 32> key, const Nonce12& nonce,
                             std::span<const std::uint8_t> sealed);

// Builds the root key, seals with it and wipes it on every way out.
Result<Bytes> seal_with_root_key(const Nonce12& nonce, std::span<const std::uint8_t> plaintext);
// In place, as seal_aes256gcm_in_place; avoids a second buffer for large files.
Status seal_in_place_with_root_key(const Nonce12& nonce, std::span<std::uint8_t> buffer);
// The reverse, for reading a package back.
Result<Bytes> open_with_root_key(const Nonce12& nonce, std::span<const std::uint8_t> sealed);

// Seals a stream under the root key piece by piece: the pieces' ciphertext
// followed by finish()'s tag is exactly what seal_with_root_key gives for the
// whole stream. The root key is wiped once the cipher is set up; its schedule
// lives only in the cipher context, which OpenSSL clears when it is freed.
class StreamSealer {
public:
    static Result<StreamSealer> begin(const Nonce12& nonce);

    StreamSealer(StreamSealer&& other) noexcept;
    StreamSealer& operator=(StreamSealer&& other) noexcept;
    StreamSealer(const StreamSealer&) = delete;
    StreamSealer& operator=(const StreamSealer&) = delete;
    ~StreamSealer();

    // Encrypts `buffer` in place.
    Status update(std::span<std::uint8_t> buffer);
    // Ends the stream; the authentication tag. No update after it.
    Result<std::array<std::uint8_t, kGcmTagSize>> finish();

private:
    explicit StreamSealer(void* context) : context_(context) {}
    void* context_ = nullptr;  // EVP_CIPHER_CTX
    std::uint64_t sealed_ = 0;
};

// RFC 4648 Base64, standard alphabet, "=" padding, no line breaks.
std::string encode_base64(std::span<const std::uint8_t> data);
// Strict decoding: the canonical form only (length a multiple of 4, no white space).
Result<Bytes> decode_base64(std::string_view text);

// Overwrites memory with zeros in a way the compiler may not drop.
void secure_wipe(void* data, std::size_t size);
template <class Container>
void secure_wipe(Container& container) {
    secure_wipe(container.data(), container.size() * sizeof(*container.data()));
}

}  // namespace kelm
