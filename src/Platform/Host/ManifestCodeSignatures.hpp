#pragma once

#include "Platform/CodeSignatures.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace velnor {

struct BundleSeal;

// Code signatures of bundles sealed at packaging (this platform has no code signature of its own):
// <bundle>/Contents/_CodeSignature/CodeResources.json seals every file and link under Contents
// (BundleSeal), and CodeSignature.p7s beside it is a detached CMS signature over the seal's exact
// bytes carrying the signer's certificate and chain; an ad-hoc seal has none. The code directory hash
// is the first 20 bytes of the seal's SHA-256. `anchor apple generic` holds for a chain that verifies
// to the root authority given when built; without one no chain does.
class ManifestCodeSignatures final : public CodeSignatures {
public:
    // `runningBundle` is where the running process's code is; `rootCertificatePEM` the root authority.
    explicit ManifestCodeSignatures(std::filesystem::path runningBundle,
                                    std::optional<std::string> rootCertificatePEM = std::nullopt)
        : runningBundle_(std::move(runningBundle))
        , rootCertificatePEM_(std::move(rootCertificatePEM)) {}

    std::optional<StaticCode> selfStaticCode() override { return staticCode(runningBundle_); }
    // A folder with Contents/MacOS; it need not be signed.
    std::optional<StaticCode> staticCode(const std::filesystem::path& bundle) override;
    // Without doNotValidateResources every sealed item is compared with the bundle and nothing unsealed
    // may exist; the CMS signature and the requirement are checked in every case. Trust in the signer
    // is left to the requirement.
    int checkValidity(const StaticCode& code, std::uint32_t flags,
                      const CodeRequirement* requirement) override;
    // The seal's own, else: ad hoc `cdhash H"…"`; a chain to the root with an organisational unit
    // `anchor apple generic and identifier "…" and certificate leaf[subject.OU] = "…"`; otherwise
    // `identifier "…" and certificate leaf = H"<leaf SHA-1>"`.
    std::optional<CodeRequirement> designatedRequirement(const StaticCode& code) override;
    // None unless the seal reads and its signature verifies.
    std::optional<SigningInformation> signingInformation(const StaticCode& code) override;

    // The packaging side. PEM texts of the signer's certificate, private key and the certificates
    // between it and the root (may be empty).
    struct Signer {
        std::string certificatePEM;
        std::string privateKeyPEM;
        std::string chainPEM;
    };
    struct SignOptions {
        std::string identifier;
        // None signs ad hoc.
        std::optional<Signer> signer;
        std::optional<std::string> team;
        std::optional<std::string> requirement;
    };
    // Seals the bundle's files and, with a signer, signs the seal (replacing both). Throws velnor::Error
    // when the key or certificate cannot be used, a file cannot be read, a link leads out of the bundle
    // or something other than Contents lies in the bundle folder.
    static void sign(const std::filesystem::path& bundle, const SignOptions& options);

private:
    std::filesystem::path runningBundle_;
    std::optional<std::string> rootCertificatePEM_;
};

} // namespace velnor
