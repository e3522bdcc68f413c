#pragma once

#include "Platform/CodeSignatures.hpp"
#include "Services/Signing/UpdateSignerClassifier.hpp"
#include "Updates/UpdateSigningChecking.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class BundleInfo;

// Accepts a bundle only when its signer is the running copy's, a pinned one, or (for an ad-hoc running
// copy) a trusted team's, and says whether the permissions survive. Built once when updates are set
// up; the running side is read anew on every check.
class SecuritySignatureChecker final : public UpdateSigningChecking {
public:
    SecuritySignatureChecker(CodeSignatures& signatures, std::filesystem::path runningBundle,
                             std::vector<std::string> pinnedSignerSHA1s, std::set<std::string> trustedTeams,
                             bool allowLegacyAdHoc = false);
    // The running application's: its bundle, the fingerprints pinned in its information dictionary, no
    // trusted team and no legacy ad hoc.
    static SecuritySignatureChecker live(CodeSignatures& signatures, const BundleInfo& mainBundle);

    UpdateSigningVerdict check(const std::filesystem::path& bundle,
                               const std::string& expectedBundleID) override;

    const std::filesystem::path runningBundle;
    const std::vector<std::string> pinnedSignerSHA1s;
    const std::set<std::string> trustedTeams;
    const bool allowLegacyAdHoc;

    // The running application's signer, worked out once on first use (adHoc without a static code).
    UpdateSigner runningSignerOnce() const;
    bool runningIsAdHocOnce() const { return runningSignerOnce().isAdHoc(); }

    // "VelnorUpdateSignerSHA1": a text of fingerprints separated by commas, blanks, semicolons, line
    // feeds or tabs, or a list of texts; colons removed, lower-cased, entries not of 40 hexadecimal
    // digits and repeats dropped. Anything else gives none.
    static std::vector<std::string> pinnedSignerSHA1sFrom(const BundleInfo& bundle);
    static bool isSHA1Hex(std::string_view text);
    // `identifier "<id>" and (certificate leaf = H"<sha1>" or …)`; none without a valid fingerprint or
    // with an identifier of other than ASCII letters, digits, "." and "-".
    static std::optional<std::string> pinnedRequirementString(std::string_view bundleID,
                                                              const std::vector<std::string>& sha1s);
    static std::optional<CodeRequirement> pinnedRequirement(std::string_view bundleID,
                                                            const std::vector<std::string>& sha1s);
    // For a team of 10 capital letters or digits: a root-anchored leaf naming that team.
    static std::optional<CodeRequirement> appleTeamRequirement(std::string_view team);

    static UpdateSignerClassifier::Reading reading(CodeSignatures& signatures, const StaticCode& code);
    static UpdateSigner signer(CodeSignatures& signatures, const StaticCode& code);
    // A validity check against the requirement that skips the files (flags 7).
    static bool satisfies(CodeSignatures& signatures, const StaticCode& code,
                          const CodeRequirement& requirement);

private:
    struct Once;

    CodeSignatures* signatures_;
    std::shared_ptr<Once> once_;
};

} // namespace velnor
