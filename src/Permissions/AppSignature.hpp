#pragma once

#include "Support/Json.hpp"

#include <optional>
#include <string>

namespace velnor {

class BundleInfo;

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

// This platform does not sign applications: the identity is the bundle's version alone, so only an
// update reads as a changed signature.
class BundleAppSignatureReader final : public AppSignatureReading {
public:
    explicit BundleAppSignatureReader(const BundleInfo& bundle)
        : bundle_(bundle) {}
    AppSignature current() override;

private:
    const BundleInfo& bundle_;
};

} // namespace velnor
