#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

// A 128-bit universally unique identifier (RFC 4122), written as 8-4-4-4-12 hexadecimal digits.
class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // The nil identifier (all zero).
    constexpr Uuid() = default;
    constexpr explicit Uuid(const Bytes& bytes)
        : bytes_(bytes) {}

    // Version 4: random, from the secure generator.
    static Uuid random();
    // Version 5: SHA-1 of the namespace's 16 bytes followed by the name's bytes (UTF-8 text as is).
    static Uuid nameBased(const Uuid& nameSpace, std::string_view name);
    // The 36-character form, hex digits in either letter case; none for anything else (no braces, no
    // "urn:uuid:", no surrounding spaces).
    static std::optional<Uuid> parse(std::string_view text);

    // The namespaces RFC 4122 defines for name-based identifiers.
    static Uuid dnsNamespace();
    static Uuid urlNamespace();

    // Upper-case text, e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
    std::string toString() const;
    std::string toLowerString() const;

    const Bytes& bytes() const noexcept { return bytes_; }
    // The version nibble (4 random, 5 name-based); 0 for nil.
    int version() const noexcept { return bytes_[6] >> 4; }
    bool isNil() const noexcept { return bytes_ == Bytes{}; }

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend std::strong_ordering operator<=>(const Uuid&, const Uuid&) = default;

private:
    Bytes bytes_{};
};

} // namespace velnor

template <> struct std::hash<velnor::Uuid> {
    std::size_t operator()(const velnor::Uuid& uuid) const noexcept;
};
