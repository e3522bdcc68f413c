#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Digests, secure random bytes and the byte-to-text encodings (hex, Base64).
// Byte input comes either as text (its bytes as they are) or as a span of bytes.
namespace velnor::crypto {

using Bytes = std::vector<std::uint8_t>;
using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

Sha1Digest sha1(std::span<const std::uint8_t> data);
Sha1Digest sha1(std::string_view data);
Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);

// Lower-case hexadecimal digests, two digits per byte.
std::string sha1Hex(std::string_view data);
std::string sha256Hex(std::string_view data);

// SHA-256 fed piece by piece, for data too large to hold at once (model files, update archives).
class Sha256Hasher {
public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(Sha256Hasher&&) noexcept;
    Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;

    void update(std::span<const std::uint8_t> data);
    void update(std::string_view data);
    // The digest of everything fed so far; the hasher then starts over, empty.
    Sha256Digest finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Bytes from the operating system's secure generator. Throws velnor::Error if it fails.
Bytes randomBytes(std::size_t count);
void fillRandom(std::span<std::uint8_t> out);

// Lower-case hexadecimal, two digits per byte, no separators.
std::string hexEncode(std::span<const std::uint8_t> data);
std::string hexEncode(std::string_view data);
template <std::size_t N> std::string hexEncode(const std::array<std::uint8_t, N>& data) {
    return hexEncode(std::span<const std::uint8_t>(data));
}
// Accepts either letter case; none for an odd length or a character that is not a hex digit.
std::optional<Bytes> hexDecode(std::string_view text);

// Standard alphabet with "=" padding and no line breaks.
std::string base64Encode(std::span<const std::uint8_t> data);
std::string base64Encode(std::string_view data);
// Strict: standard alphabet, padding required, no white space; none for anything else.
std::optional<Bytes> base64Decode(std::string_view text);

} // namespace velnor::crypto
