/*
 * Prepares signing options and writes a minimal application bundle sealed with them. A test picks
 * signedBy or signedByTeam for the identity, then hands the result to makeSignedBundle, which
 * writes the files, fixes their modes and signs last.
 */
#include "Support/Fixtures/SignedBundle.hpp"

#include "Support/Fixtures/FileTestHelpers.hpp"

#include <nlohmann/json.hpp>

namespace velnor::testing {

namespace fs = std::filesystem;

ManifestCodeSignatures::SignOptions signedBy(const TestSigner& signer, const std::string& identifier) {
    return {identifier, ManifestCodeSignatures::Signer{signer.certificatePEM, signer.privateKeyPEM, ""},
            std::nullopt, std::nullopt};
}

ManifestCodeSignatures::SignOptions signedByTeam(const TestSigner& member, const TestSigner& root,
                                                 const std::string& identifier, const std::string& team) {
    // Unlike signedBy, this passes the root's certificate along with the member's, and names the
    // team; the signing key is still the member's, so the root's private key is not used.
    return {identifier,
            ManifestCodeSignatures::Signer{member.certificatePEM, member.privateKeyPEM, root.certificatePEM},
            team, std::nullopt};
}

// The identifier goes into Info.json only; the one being signed for comes from signing, so a test
// can make the two differ.
fs::path makeSignedBundle(const fs::path& app, const std::string& identifier, const std::string& version,
                          const std::string& build, const ManifestCodeSignatures::SignOptions& signing) {
    const nlohmann::json info = {{"CFBundleIdentifier", identifier},
                                 {"CFBundleShortVersionString", version},
                                 {"CFBundleVersion", build},
                                 {"CFBundleExecutable", "Velnor"}};
    put(app / "Contents" / "Info.json", info.dump());
    put(app / "Contents" / "MacOS" / "Velnor", "#!/bin/sh\nexit 0\n");
    // Modes as a release packs them: the seal compares them after unpacking.
    fs::permissions(app / "Contents" / "Info.json", static_cast<fs::perms>(0644));
    // Set explicitly, so the result does not depend on the umask of the test run.
    fs::permissions(app / "Contents" / "MacOS" / "Velnor", static_cast<fs::perms>(0755));
    // Must stay after the writes and mode changes, so that the seal is made over the finished
    // bundle.
    ManifestCodeSignatures::sign(app, signing);
    return app;
}

} // namespace velnor::testing
