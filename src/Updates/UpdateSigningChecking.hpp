#pragma once

#include <filesystem>
#include <string>

namespace velnor {

// Whether an accepted bundle keeps the running application's code identity, and so the privacy
// permissions the user granted it.
enum class UpdateSigningVerdict {
    keepsPermissions,
    resetsPermissions,
};

// The signature check staging, installing and rolling back depend on.
class UpdateSigningChecking {
public:
    virtual ~UpdateSigningChecking() = default;
    // Throws UpdateInstallError (signatureInvalid, signerMismatch) when the bundle is refused.
    virtual UpdateSigningVerdict check(const std::filesystem::path& bundle,
                                       const std::string& expectedBundleID) = 0;
};

} // namespace velnor
