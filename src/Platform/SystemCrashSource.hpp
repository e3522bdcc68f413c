#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velnor {

// One crash of an earlier run of the application, as the system recorded it.
struct CrashDiagnostic {
    std::optional<int> signal;
    // The signal's code (si_code); the closest Linux has to an exception code.
    std::optional<int> signalCode;
    // What ended the process beyond the signal: an uncaught exception's type and text.
    std::optional<std::string> terminationReason;
    // The call stack as JSON text.
    std::optional<std::string> callStack;
    std::optional<std::string> appVersion;
    std::optional<std::string> build;
    std::optional<std::int32_t> pid;

    friend bool operator==(const CrashDiagnostic&, const CrashDiagnostic&) = default;
};

// Where the system hands over the crash diagnostics of earlier runs. Each is delivered once, in the
// order they were recorded, on a thread of the source's choosing.
class SystemCrashSource {
public:
    using Delivery = std::function<void(std::vector<CrashDiagnostic>)>;

    virtual ~SystemCrashSource() = default;

    // ("register" is a keyword of the language.)
    virtual void registerSubscriber(Delivery onCrashes) = 0;
    virtual void unregister() = 0;
};

} // namespace velnor
