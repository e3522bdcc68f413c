#pragma once

// One version of the application: what the update machinery decides about, stores under its keys and
// reports to the server. It sits beside the server client because the poll worker's health signal and
// the version header name versions in the same form.

#include "Support/Json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

class BundleInfo;

struct AppVersionInfo {
    // The marketing version as written in the bundle; any text.
    std::string version;
    // None when the bundle gives none or one that is not an integer.
    std::optional<std::int64_t> build;

    // Exact: "1.2" and "1.2.0" are different values. Numeric order is isNewer / VersionCompare.
    friend bool operator==(const AppVersionInfo&, const AppVersionInfo&) = default;

    // The running application's version, read from the main bundle each time.
    static AppVersionInfo current();
    // The version a bundle names: "CFBundleShortVersionString" when it is text, else "0"; the build from
    // "CFBundleVersion" when that is text holding a whole decimal integer (parseBuild).
    static AppVersionInfo of(const BundleInfo& bundle);
    // An optional sign and at least one ASCII digit, nothing else, within 64 bits; none otherwise.
    static std::optional<std::int64_t> parseBuild(std::string_view text);

    // "1.4.2 (57)", "1.4.2 (?)": the form of keys, logs and the server's version header.
    std::string headerValue() const;
    // "1.4.2 (сборка 57)", "1.4.2": the form the user reads.
    std::string displayValue() const;
    // Numerically newer; the same version counts as newer only with both builds known and greater.
    bool isNewer(const AppVersionInfo& other) const;

    // {"version": text, "build": integer written only when known}. A missing or null "build" reads as
    // none; a missing "version" or a wrong type anywhere throws DecodingError.
    Json toJson() const;
    static AppVersionInfo fromJson(const Json& value);
};

} // namespace velnor
