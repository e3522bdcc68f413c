#pragma once

#include "Services/Signing/UpdateSignerClassifier.hpp"
#include "Updates/UpdateInstallError.hpp"
#include "Updates/UpdateSigningChecking.hpp"

#include <set>
#include <string>
#include <string_view>

namespace velnor {

// The input of the signer policy.
struct UpdateSigningFacts {
    UpdateSigner running;
    UpdateSigner candidate;
    bool satisfiesRunningRequirement = false;
    bool satisfiesPinnedRequirement = false;

    friend bool operator==(const UpdateSigningFacts&, const UpdateSigningFacts&) = default;
};

namespace UpdateSigningPolicy {

// Teams whose root-issued signature is trusted when the running copy has no certificate: none.
const std::set<std::string>& trustedTeams();

// Keeps or resets the permissions, or throws UpdateInstallError::signerMismatch with refusal().
UpdateSigningVerdict decide(const UpdateSigningFacts& facts, const std::set<std::string>& trustedTeams,
                            bool allowLegacyAdHoc);

// One sentence for the pair, then the closing instruction.
UpdateInstallError refusal(const UpdateSigner& running, const UpdateSigner& candidate);

// The first 12 characters of a fingerprint.
std::string shortFingerprint(std::string_view fingerprint);

} // namespace UpdateSigningPolicy

} // namespace velnor
