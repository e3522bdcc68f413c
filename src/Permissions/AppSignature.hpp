#pragma once

#include "Support/Json.hpp"

#include <optional>
#include <string>

namespace velnor {

class BundleInfo;
class CodeSignatures;

// The code-signing identity of the running application. macOS ties granted permissions to it, so a
// changed identity may have lost them.
struct AppSignature {
    std::optional<std::string> requirement;
    // None for an ad-hoc signature.
    std::optional<std::string> certificateSHA1;
    std::optional<std::string> cdHash;
    std::string version;

    // The text two signatures are compared by: "requirement:", else "cdhash:", else "version:" and
    // the value.
    std::string identity() const;

    Json toJson() const;
    static AppSignature fromJson(const Json& value);

    friend bool operator==(const AppSignature&, const AppSignature&) = default;
};

namespace AppSignatureChange {

// Never a change without a previous signature.
bool isChanged(const std::optional<AppSignature>& previous, const AppSignature& current);

} // namespace AppSignatureChange

// Reads the running application's signature.
class AppSignatureReading {
public:
    virtual ~AppSignatureReading() = default;
    virtual AppSignature current() = 0;
};

// The running copy's code identity from the signing service, and the bundle's version.
class AppSignatureReader final : public AppSignatureReading {
public:
    // Never fails: missing pieces stay absent. The code identity is the running process's; the bundle
    // supplies only the version ("? (?)" without an information dictionary).
    static AppSignature current(const BundleInfo& bundle, CodeSignatures& signatures);

    AppSignatureReader(const BundleInfo& bundle, CodeSignatures& signatures)
        : bundle_(bundle)
        , signatures_(signatures) {}
    AppSignature current() override { return current(bundle_, signatures_); }

private:
    const BundleInfo& bundle_;
    CodeSignatures& signatures_;
};

} // namespace velnor
