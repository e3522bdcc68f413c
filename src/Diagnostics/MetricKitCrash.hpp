#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velnor {

// One crash of an earlier run as the system captured it, in the form the crash reporter takes.
struct MetricKitCrash {
    // "crash signal=11 code=1 reason=…"
    std::string summary;
    // The call stack as JSON text.
    std::optional<std::string> callStack;
    std::optional<std::string> appVersion;
    std::optional<std::string> build;
    std::optional<std::int32_t> pid;

    friend bool operator==(const MetricKitCrash&, const MetricKitCrash&) = default;

    // "1.4.0 (27)", "1.4.0" without a build; none without a version.
    std::optional<std::string> versionHeader() const {
        if (!appVersion || appVersion->empty())
            return std::nullopt;
        if (build && !build->empty())
            return *appVersion + " (" + *build + ")";
        return *appVersion;
    }
};

} // namespace velnor
