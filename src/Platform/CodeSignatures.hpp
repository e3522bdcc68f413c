#pragma once

// The code signature of an application bundle, read as the system's code-signing service gives it.
// Nothing here validates the signed files; a signature that cannot be read is no signature.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velnor {

// A bundle's code as the signing service names it.
struct StaticCode {
    std::filesystem::path bundle;
    friend bool operator==(const StaticCode&, const StaticCode&) = default;
};

// The signing information of one code object; each entry may be missing.
struct SigningInformation {
    // Signature flags; 0x2 marks an ad-hoc signature.
    std::optional<std::uint32_t> flags;
    // DER bytes, leaf first.
    std::vector<std::vector<std::uint8_t>> certificates;
    std::optional<std::string> teamIdentifier;
    // The code directory hash.
    std::optional<std::vector<std::uint8_t>> unique;

    friend bool operator==(const SigningInformation&, const SigningInformation&) = default;
};

class CodeSignatures {
public:
    static constexpr std::uint32_t adHocFlag = 0x2;

    virtual ~CodeSignatures() = default;
    // The static code of the running process; none when it has none.
    virtual std::optional<StaticCode> selfStaticCode() = 0;
    // The static code of a bundle folder; none when it cannot be opened.
    virtual std::optional<StaticCode> staticCode(const std::filesystem::path& bundle) = 0;
    // The designated requirement's text; none when the code has none or it cannot be read.
    virtual std::optional<std::string> designatedRequirement(const StaticCode& code) = 0;
    // None when the code's signing information cannot be read.
    virtual std::optional<SigningInformation> signingInformation(const StaticCode& code) = 0;
};

} // namespace velnor
