/*
 * Reads a code object's signature through CodeSignatures and reduces it to ad hoc or not, the leaf
 * certificate's SHA-1 and the team. Nothing is kept between calls, and the signer is not judged
 * here.
 */
#include "Services/Signing/SecuritySignatureChecker.hpp"

#include "Support/Crypto.hpp"

namespace velnor {

std::optional<std::string> SecuritySignatureChecker::designatedRequirement(CodeSignatures& signatures,
                                                                           const StaticCode& code) {
    return signatures.designatedRequirement(code);
}

std::string SecuritySignatureChecker::sha1Hex(std::string_view bytes) {
    return crypto::sha1Hex(bytes);
}

UpdateSignerClassifier::Reading SecuritySignatureChecker::reading(CodeSignatures& signatures,
                                                                  const StaticCode& code) {
    UpdateSignerClassifier::Reading result;
    const auto information = signatures.signingInformation(code);
    if (!information)
        return result;
    // Absent flags count as 0, so they give isAdHoc false.
    result.isAdHoc = (information->flags.value_or(0) & CodeSignatures::adHocFlag) != 0;
    if (!information->certificates.empty()) {
        // The first certificate is taken as the leaf; the view borrows its bytes, which
        // information keeps alive during the hashing.
        const auto& leaf = information->certificates.front();
        result.certificateSHA1 =
            sha1Hex(std::string_view(reinterpret_cast<const char*>(leaf.data()), leaf.size()));
    }
    result.teamID = information->teamIdentifier;
    return result;
}

} // namespace velnor
