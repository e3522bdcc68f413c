/*
 * Decides whether a downloaded bundle may replace the running copy by comparing their code
 * signatures. check() first refuses a wrong identifier, a missing signature or a failed full
 * validation, then gathers facts about both signers and leaves the verdict to UpdateSigningPolicy.
 * Pinned fingerprints from the information dictionary are normalised and become requirement text
 * for the candidate to meet. Only runningSignerOnce() keeps a result between calls.
 */
#include "Updates/SecuritySignatureChecker.hpp"

#include "Platform/BundleInfo.hpp"
#include "Updates/UpdateInstallError.hpp"
#include "Updates/UpdateSigningPolicy.hpp"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

namespace velnor {

// A std::once_flag can be neither copied nor moved, so it sits behind a shared pointer with the
// signer it guards; a copied checker would share both.
struct SecuritySignatureChecker::Once {
    std::once_flag flag;
    UpdateSigner signer;
};

SecuritySignatureChecker::SecuritySignatureChecker(CodeSignatures& signatures,
                                                   std::filesystem::path runningBundle,
                                                   std::vector<std::string> pinnedSignerSHA1s,
                                                   std::set<std::string> trustedTeams, bool allowLegacyAdHoc)
    : runningBundle(std::move(runningBundle))
    , pinnedSignerSHA1s(std::move(pinnedSignerSHA1s))
    , trustedTeams(std::move(trustedTeams))
    , allowLegacyAdHoc(allowLegacyAdHoc)
    , signatures_(&signatures)
    , once_(std::make_shared<Once>()) {}

SecuritySignatureChecker SecuritySignatureChecker::live(CodeSignatures& signatures,
                                                        const BundleInfo& mainBundle) {
    return SecuritySignatureChecker(signatures, mainBundle.bundlePath(), pinnedSignerSHA1sFrom(mainBundle),
                                    UpdateSigningPolicy::trustedTeams());
}

UpdateSigningVerdict SecuritySignatureChecker::check(const std::filesystem::path& bundle,
                                                     const std::string& expectedBundleID) {
    CodeSignatures& signatures = *signatures_;
    // A missing identifier is an empty optional, which differs from every string, so such a bundle
    // is refused here too.
    if (BundleInfo::load(bundle).string(InfoKey::bundleIdentifier) != expectedBundleID)
        throw UpdateInstallError::signatureInvalid("чужой идентификатор программы");
    const auto code = signatures.staticCode(bundle);
    if (!code)
        throw UpdateInstallError::signatureInvalid("нет подписи");
    // This full validation has to pass before the candidate's facts are gathered, because
    // satisfies() skips the executable and the resources and would not notice changed files.
    const int status =
        signatures.checkValidity(*code,
                                 CodeSignatures::checkAllArchitectures | CodeSignatures::checkNestedCode |
                                     CodeSignatures::strictValidate,
                                 nullptr);
    if (status != CodeSignatureStatus::valid)
        throw UpdateInstallError::signatureInvalid("код " + std::to_string(status));

    // Without a signature on the running copy it counts as ad hoc and has no requirement; a
    // missing requirement, running or pinned, makes its fact false rather than met.
    const auto runningCode = signatures.staticCode(runningBundle);
    const auto runningRequirement =
        runningCode ? signatures.designatedRequirement(*runningCode) : std::nullopt;
    const auto pinned = pinnedRequirement(expectedBundleID, pinnedSignerSHA1s);
    const UpdateSigningFacts facts{
        .running = runningCode ? signer(signatures, *runningCode) : UpdateSigner::adHoc(),
        .candidate = signer(signatures, *code),
        .satisfiesRunningRequirement =
            runningRequirement && satisfies(signatures, *code, *runningRequirement),
        .satisfiesPinnedRequirement = pinned && satisfies(signatures, *code, *pinned),
    };
    return UpdateSigningPolicy::decide(facts, trustedTeams, allowLegacyAdHoc);
}

// Reads the running process's own code, not the runningBundle path. Concurrent first callers wait
// for one computation; if that throws, the flag stays unset and the next call tries again.
UpdateSigner SecuritySignatureChecker::runningSignerOnce() const {
    std::call_once(once_->flag, [this] {
        const auto code = signatures_->selfStaticCode();
        once_->signer = code ? signer(*signatures_, *code) : UpdateSigner::adHoc();
    });
    return once_->signer;
}

std::vector<std::string> SecuritySignatureChecker::pinnedSignerSHA1sFrom(const BundleInfo& bundle) {
    std::vector<std::string> entries;
    const auto value = bundle.object(InfoKey::updateSignerSHA1);
    if (!value)
        return {};
    if (const auto* text = std::get_if<std::string>(&*value)) {
        std::string entry;
        // The added comma flushes the last entry: "AB, CD" yields "AB" at its comma, nothing at
        // the blank, and "CD" at the added comma.
        for (const char c : *text + ",") {
            if (c == ',' || c == ' ' || c == ';' || c == '\n' || c == '\t') {
                if (!entry.empty())
                    entries.push_back(std::exchange(entry, {}));
            } else {
                entry += c;
            }
        }
    } else if (const auto* compound = std::get_if<InfoCompound>(&*value)) {
        // With exceptions turned off, malformed JSON gives a discarded value, which is not an
        // array and so pins nothing.
        const auto list = nlohmann::json::parse(compound->json, nullptr, false);
        if (!list.is_array())
            return {};
        for (const auto& element : list)
            if (element.is_string())
                entries.push_back(element.get<std::string>());
    }
    std::vector<std::string> fingerprints;
    for (const std::string& entry : entries) {
        std::string fingerprint;
        for (const char c : entry)
            if (c != ':')
                fingerprint += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        // Checked after normalising, so 20 pairs joined by 19 colons (59 characters) pass as 40
        // digits, and two spellings of one fingerprint count as a repeat.
        if (isSHA1Hex(fingerprint) &&
            std::find(fingerprints.begin(), fingerprints.end(), fingerprint) == fingerprints.end())
            fingerprints.push_back(std::move(fingerprint));
    }
    return fingerprints;
}

bool SecuritySignatureChecker::isSHA1Hex(std::string_view text) {
    return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

std::optional<std::string>
SecuritySignatureChecker::pinnedRequirementString(std::string_view bundleID,
                                                  const std::vector<std::string>& sha1s) {
    std::string clauses;
    for (const std::string& sha1 : sha1s) {
        // The constructor takes fingerprints unchecked, so they are filtered again before going
        // between quotes.
        if (!isSHA1Hex(sha1))
            continue;
        clauses += (clauses.empty() ? "" : " or ") + std::string("certificate leaf = H\"") + sha1 + "\"";
    }
    // The identifier also goes between quotes; a quote or backslash in it could change what the
    // requirement means.
    const bool plainIdentifier =
        !bundleID.empty() && std::all_of(bundleID.begin(), bundleID.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                   c == '-';
        });
    if (clauses.empty() || !plainIdentifier)
        return std::nullopt;
    // In the requirement language "and" binds tighter than "or": without the parentheses, a second
    // fingerprint would match whatever the identifier.
    return "identifier \"" + std::string(bundleID) + "\" and (" + clauses + ")";
}

std::optional<CodeRequirement>
SecuritySignatureChecker::pinnedRequirement(std::string_view bundleID,
                                            const std::vector<std::string>& sha1s) {
    const auto text = pinnedRequirementString(bundleID, sha1s);
    return text ? CodeSignatures::requirement(*text) : std::nullopt;
}

// The anchor matters as much as the team, since a self-issued certificate can carry any team name
// in its subject. The character check keeps the quoted text intact.
std::optional<CodeRequirement> SecuritySignatureChecker::appleTeamRequirement(std::string_view team) {
    const bool valid = team.size() == 10 && std::all_of(team.begin(), team.end(), [](char c) {
                           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                       });
    if (!valid)
        return std::nullopt;
    return CodeSignatures::requirement("anchor apple generic and certificate leaf[subject.OU] = \"" +
                                       std::string(team) + "\"");
}

UpdateSignerClassifier::Reading SecuritySignatureChecker::reading(CodeSignatures& signatures,
                                                                  const StaticCode& code) {
    return UpdateSignerClassifier::reading(signatures, code);
}

UpdateSigner SecuritySignatureChecker::signer(CodeSignatures& signatures, const StaticCode& code) {
    // The classifier gets a test that confirms a team against the signature itself; an invalid
    // team fails it. The lambda holds references to this call's arguments, so it must not be kept.
    return UpdateSignerClassifier::classify(reading(signatures, code), [&](const std::string& team) {
        const auto requirement = appleTeamRequirement(team);
        return requirement && satisfies(signatures, code, *requirement);
    });
}

// Every status other than valid gives false, so an error in the check reads the same as an unmet
// requirement.
bool SecuritySignatureChecker::satisfies(CodeSignatures& signatures, const StaticCode& code,
                                         const CodeRequirement& requirement) {
    return signatures.checkValidity(code,
                                    CodeSignatures::checkAllArchitectures |
                                        CodeSignatures::doNotValidateExecutable |
                                        CodeSignatures::doNotValidateResources,
                                    &requirement) == CodeSignatureStatus::valid;
}

} // namespace velnor
