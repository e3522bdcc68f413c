#include "Permissions/AppSignature.hpp"

#include "Platform/BundleInfo.hpp"

#include <nlohmann/json.hpp>

namespace velnor {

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
    signature.version = json::required<std::string>(value, "version");
    return signature;
}

bool AppSignatureChange::isChanged(const std::optional<AppSignature>& previous, const AppSignature& current) {
    return previous && previous->identity() != current.identity();
}

AppSignature BundleAppSignatureReader::current() {
    AppSignature signature;
    const auto text = [this](const char* key) {
        const auto value = bundle_.string(key);
        return value ? *value : std::string("?");
    };
    signature.version = text("CFBundleShortVersionString") + " (" + text("CFBundleVersion") + ")";
    return signature;
}

} // namespace velnor
