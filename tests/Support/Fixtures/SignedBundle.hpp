#pragma once

// Small application bundles sealed at test time, for the checks that read a bundle's signature.

#include "Platform/Host/ManifestCodeSignatures.hpp"
#include "Support/Fixtures/TestSigner.hpp"

#include <filesystem>
#include <string>

namespace velnor::testing {

// Signs for `identifier` with a self-signed certificate (no team, no authority).
ManifestCodeSignatures::SignOptions signedBy(const TestSigner& signer, const std::string& identifier);

// Signs for `identifier` as a member of `team`, with `member`'s certificate issued by `root`.
ManifestCodeSignatures::SignOptions signedByTeam(const TestSigner& member, const TestSigner& root,
                                                 const std::string& identifier, const std::string& team);

// Writes a bundle at `app` (its Info.json and a program, with the modes a release packs) naming
// `identifier`, `version` and `build`, and seals it with `signing`. Answers `app`.
std::filesystem::path makeSignedBundle(const std::filesystem::path& app, const std::string& identifier,
                                       const std::string& version, const std::string& build,
                                       const ManifestCodeSignatures::SignOptions& signing);

} // namespace velnor::testing
