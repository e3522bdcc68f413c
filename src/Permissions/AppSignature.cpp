/*
 * Describes the running copy's code identity, reduces it to one comparable string and converts it
 * to and from JSON. The reader sets the version first and then adds whatever the signing service
 * can supply, so each step that yields nothing simply leaves its field empty. isChanged compares
 * the strings from identity(), not the whole structures.
 */
#include "Permissions/AppSignature.hpp"

#include "Platform/BundleInfo.hpp"
#include "Platform/CodeSignatures.hpp"
#include "Services/Signing/UpdateSignerClassifier.hpp"
#include "Support/Crypto.hpp"

#include <nlohmann/json.hpp>

namespace velnor {

// The prefix keeps values of different kinds from matching, so a signature that gains a
// requirement counts as changed even at the same version.
std::string AppSignature::identity() const {
    if (requirement)
        return "requirement:" + *requirement;
    if (cdHash)
        return "cdhash:" + *cdHash;
    return "version:" + version;
}

Json AppSignature::toJson() const {
    Json object = Json::object();
    if (requirement)
        object["requirement"] = *requirement;
    if (certificateSHA1)
        object["certificateSHA1"] = *certificateSHA1;
    if (cdHash)
        object["cdHash"] = *cdHash;
    object["version"] = version;
    return object;
}

AppSignature AppSignature::fromJson(const Json& value) {
    AppSignature signature;
    signature.requirement = json::optional<std::string>(value, "requirement");
    signature.certificateSHA1 = json::optional<std::string>(value, "certificateSHA1");
    signature.cdHash = json::optional<std::string>(value, "cdHash");
    // The one key that has to be present; the other three may be missing, just as toJson leaves
    // out empty fields.
    signature.version = json::required<std::string>(value, "version");
    return signature;
}

bool AppSignatureChange::isChanged(const std::optional<AppSignature>& previous, const AppSignature& current) {
    // With the same requirement, going from version "1.0 (1)" to "1.1 (2)" is no change.
    return previous && previous->identity() != current.identity();
}

AppSignature AppSignatureReader::current(const BundleInfo& bundle, CodeSignatures& signatures) {
    AppSignature signature;
    const auto text = [&bundle](std::string_view key) { return bundle.string(key).value_or("?"); };
    signature.version = text(InfoKey::shortVersion) + " (" + text(InfoKey::bundleVersion) + ")";
    const auto code = signatures.selfStaticCode();
    // With only the version filled in, identity() falls back to its "version:" form.
    if (!code)
        return signature;
    if (const auto requirement = signatures.designatedRequirement(*code))
        signature.requirement = requirement->text();
    if (const auto information = signatures.signingInformation(*code); information && information->unique)
        signature.cdHash = crypto::hexEncode(*information->unique);
    const auto reading = UpdateSignerClassifier::reading(signatures, *code);
    // The certificate hash is stored and takes part in ==, but identity() does not look at it.
    if (!reading.isAdHoc)
        signature.certificateSHA1 = reading.certificateSHA1;
    return signature;
}

} // namespace velnor
