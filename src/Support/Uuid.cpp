/*
 * Makes identifiers from secure random bytes, from a SHA-1 digest or from text, and writes them
 * back as text. Both generated kinds pass through one helper that stamps the version and variant
 * bits, while parsed text keeps its bits as they were read.
 */
#include "Support/Uuid.hpp"

#include "Support/Crypto.hpp"

#include <cstring>

namespace velnor {

namespace {

// Overwrites six bits and keeps the rest: for version 5, byte 6 of 0xA7 becomes 0x57 and byte 8 of
// 0xFF becomes 0xBF.
Uuid withVersion(Uuid::Bytes bytes, int version) {
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | (version << 4));
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant (10xx)
    return Uuid(bytes);
}

bool isHyphenPosition(std::size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

} // namespace

Uuid Uuid::random() {
    Bytes bytes;
    crypto::fillRandom(bytes);
    return withVersion(bytes, 4);
}

Uuid Uuid::nameBased(const Uuid& nameSpace, std::string_view name) {
    std::string input(reinterpret_cast<const char*>(nameSpace.bytes_.data()), nameSpace.bytes_.size());
    input.append(name);
    const crypto::Sha1Digest digest = crypto::sha1(std::string_view(input));
    Bytes bytes;
    // SHA-1 gives 20 bytes; the first 16 are kept and the last four dropped.
    std::memcpy(bytes.data(), digest.data(), bytes.size());
    return withVersion(bytes, 5);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36)
        return std::nullopt;
    std::string digits;
    digits.reserve(32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Rejects both a missing hyphen and a stray one, so exactly 32 characters reach the hex
        // decoder.
        if (isHyphenPosition(i) != (text[i] == '-'))
            return std::nullopt;
        if (!isHyphenPosition(i))
            digits.push_back(text[i]);
    }
    const std::optional<crypto::Bytes> decoded = crypto::hexDecode(digits);
    if (!decoded)
        return std::nullopt;
    Bytes bytes;
    std::memcpy(bytes.data(), decoded->data(), bytes.size());
    return Uuid(bytes);
}

Uuid Uuid::dnsNamespace() {
    return *parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
}
Uuid Uuid::urlNamespace() {
    return *parse("6ba7b811-9dad-11d1-80b4-00c04fd430c8");
}

std::string Uuid::toString() const {
    std::string out = toLowerString();
    for (char& c : out) {
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string Uuid::toLowerString() const {
    const std::string digits = crypto::hexEncode(bytes_);
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // These count digits, not output characters: digits 8, 12, 16 and 20 follow hyphens at
        // text positions 8, 13, 18 and 23.
        if (i == 8 || i == 12 || i == 16 || i == 20)
            out.push_back('-');
        out.push_back(digits[i]);
    }
    return out;
}

} // namespace velnor

std::size_t std::hash<velnor::Uuid>::operator()(const velnor::Uuid& uuid) const noexcept {
    // The bytes are already well mixed (random or a digest); fold them into one word.
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, uuid.bytes().data(), 8);
    std::memcpy(&low, uuid.bytes().data() + 8, 8);
    // Without the multiplication, any identifier with equal halves would hash to 0.
    return static_cast<std::size_t>(high ^ (low * 0x9E3779B97F4A7C15ULL));
}
