/*
 * Reduces a code signature to a Reading and sorts that into a signer kind. Classification uses
 * nothing but the Reading and the caller's team test, so it needs no access to the signed code.
 */
#include "Services/Signing/UpdateSignerClassifier.hpp"

#include "Support/Crypto.hpp"

namespace velnor {

UpdateSignerClassifier::Reading UpdateSignerClassifier::reading(CodeSignatures& signatures,
                                                                const StaticCode& code) {
    Reading result;
    const auto information = signatures.signingInformation(code);
    if (!information)
        return result;
    result.isAdHoc = (information->flags.value_or(0) & CodeSignatures::adHocFlag) != 0;
    if (!information->certificates.empty()) {
        const auto& leaf = information->certificates.front();
        result.certificateSHA1 =
            crypto::sha1Hex(std::string_view(reinterpret_cast<const char*>(leaf.data()), leaf.size()));
    }
    result.teamID = information->teamIdentifier;
    return result;
}

UpdateSigner
UpdateSignerClassifier::classify(const Reading& reading,
                                 const std::function<bool(const std::string&)>& satisfiesAppleTeam) {
    // An unreadable signature gives a default Reading with isAdHoc false; its missing fingerprint
    // is what brings it here.
    if (reading.isAdHoc || !reading.certificateSHA1)
        return UpdateSigner::adHoc();
    if (!reading.teamID)
        return UpdateSigner::certificate(*reading.certificateSHA1);
    // The team is only a claim until this callback confirms it. The callback must not be empty
    // once a certificate and a team are both present.
    if (satisfiesAppleTeam(*reading.teamID))
        return UpdateSigner::appleTeam(*reading.teamID);
    return UpdateSigner::certificate(*reading.certificateSHA1);
}

} // namespace velnor
