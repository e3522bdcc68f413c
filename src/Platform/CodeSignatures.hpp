#pragma once

// The code signature of an application bundle, read and checked as the system's code-signing service
// does it.

#include "Platform/CodeRequirement.hpp"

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
    // The certificates' DER bytes (what the service's certificate data is), leaf first.
    std::vector<std::vector<std::uint8_t>> certificates;
    std::optional<std::string> teamIdentifier;
    // The code directory hash.
    std::optional<std::vector<std::uint8_t>> unique;

    friend bool operator==(const SigningInformation&, const SigningInformation&) = default;
};

// Validity statuses: 0 is valid; the failures carry the platform's code-signing error numbers.
namespace CodeSignatureStatus {
inline constexpr int valid = 0;
inline constexpr int requirementFailed = -67050;
inline constexpr int badResource = -67054;
inline constexpr int signatureFailed = -67061;
inline constexpr int unsignedCode = -67062;
} // namespace CodeSignatureStatus

class CodeSignatures {
public:
    static constexpr std::uint32_t adHocFlag = 0x2;

    // Validity-check flags.
    static constexpr std::uint32_t checkAllArchitectures = 0x1;
    static constexpr std::uint32_t doNotValidateExecutable = 0x2;
    static constexpr std::uint32_t doNotValidateResources = 0x4;
    static constexpr std::uint32_t checkNestedCode = 0x8;
    static constexpr std::uint32_t strictValidate = 0x10;

    virtual ~CodeSignatures() = default;
    // The static code of the running process; none when it has none.
    virtual std::optional<StaticCode> selfStaticCode() = 0;
    // The static code of a bundle folder; none when it is not a bundle.
    virtual std::optional<StaticCode> staticCode(const std::filesystem::path& bundle) = 0;
    // 0 when the signature is valid and, with a requirement, satisfies it; a negative status otherwise.
    virtual int checkValidity(const StaticCode& code, std::uint32_t flags,
                              const CodeRequirement* requirement) = 0;
    // None when the code has no designated requirement or it cannot be read.
    virtual std::optional<CodeRequirement> designatedRequirement(const StaticCode& code) = 0;
    // None when the code's signing information cannot be read.
    virtual std::optional<SigningInformation> signingInformation(const StaticCode& code) = 0;

    // A requirement from its text; none when it does not compile.
    static std::optional<CodeRequirement> requirement(std::string_view text) {
        return CodeRequirement::compile(text);
    }
};

} // namespace velnor
