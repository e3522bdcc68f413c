#pragma once

#include "Platform/CodeSignatures.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace velnor {

// Code signatures of bundles signed at packaging: <bundle>/Contents/_CodeSignature holds a manifest of
// the bundle's files (compact JSON, sorted keys: identifier, flags, optional team and designated
// requirement, and each file's SHA-256 and mode) and, unless the bundle is signed ad hoc, a detached
// CMS signature over the manifest's bytes carrying the signer's certificate. A bundle without a
// manifest is unsigned; a manifest that does not parse or a signature that does not verify reads as
// unsigned too, and is logged. Validating the files against the manifest is the update check's part.
class ManifestCodeSignatures final : public CodeSignatures {
public:
    static constexpr std::string_view folder = "Contents/_CodeSignature";
    static constexpr std::string_view manifestName = "manifest.json";
    static constexpr std::string_view signatureName = "signature.cms";

    // `runningBundle` is where the running process's code is.
    explicit ManifestCodeSignatures(std::filesystem::path runningBundle)
        : runningBundle_(std::move(runningBundle)) {}

    std::optional<StaticCode> selfStaticCode() override { return staticCode(runningBundle_); }
    std::optional<StaticCode> staticCode(const std::filesystem::path& bundle) override;
    std::optional<std::string> designatedRequirement(const StaticCode& code) override;
    std::optional<SigningInformation> signingInformation(const StaticCode& code) override;

    // The packaging side. PEM texts of the signer's certificate and private key; none signs ad hoc.
    struct Signer {
        std::string certificatePEM;
        std::string privateKeyPEM;
    };
    struct SignOptions {
        std::string identifier;
        std::optional<Signer> signer;
        std::optional<std::string> team;
        std::optional<std::string> requirement;
        std::uint32_t flags = 0;
    };
    // Writes the manifest of the bundle's files and, with a signer, its signature (replacing both).
    // Throws when the key or certificate cannot be used or a file cannot be read.
    static void sign(const std::filesystem::path& bundle, const SignOptions& options);

private:
    struct Signature;
    static std::optional<Signature> read(const std::filesystem::path& bundle);

    std::filesystem::path runningBundle_;
};

} // namespace velnor
