#include "Support/Uuid.hpp"

#include "Support/Crypto.hpp"

#include <cstring>

namespace velnor {

namespace {

Uuid withVersion(Uuid::Bytes bytes, int version) {
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | (version << 4));
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant (10xx)
    return Uuid(bytes);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isHyphenPosition(std::size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

std::string format(const Uuid::Bytes& bytes, const char* digits) {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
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
    std::memcpy(bytes.data(), digest.data(), bytes.size());
    return withVersion(bytes, 5);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36)
        return std::nullopt;
    Bytes bytes{};
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes[out++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    return Uuid(bytes);
}

Uuid Uuid::dnsNamespace() {
    return *parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
}
Uuid Uuid::urlNamespace() {
    return *parse("6ba7b811-9dad-11d1-80b4-00c04fd430c8");
}

std::string Uuid::toString() const {
    return format(bytes_, "0123456789ABCDEF");
}
std::string Uuid::toLowerString() const {
    return format(bytes_, "0123456789abcdef");
}

} // namespace velnor

std::size_t std::hash<velnor::Uuid>::operator()(const velnor::Uuid& uuid) const noexcept {
    // The bytes are already well mixed (random or a digest); fold them into one word.
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, uuid.bytes().data(), 8);
    std::memcpy(&low, uuid.bytes().data() + 8, 8);
    return static_cast<std::size_t>(high ^ (low * 0x9E3779B97F4A7C15ULL));
}
