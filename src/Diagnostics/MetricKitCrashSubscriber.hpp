#pragma once

#include "Diagnostics/MetricKitCrash.hpp"
#include "Platform/SystemCrashSource.hpp"

#include <functional>
#include <memory>
#include <string>

namespace velnor {

class Executor;

// Receives the system's crash diagnostics of earlier runs and hands each, as a MetricKitCrash, to
// `onCrash` on the main queue, in delivery order.
class MetricKitCrashSubscriber {
public:
    static constexpr std::size_t maxReasonCharacters = 200;

    MetricKitCrashSubscriber(SystemCrashSource& source, Executor& mainQueue,
                             std::function<void(const MetricKitCrash&)> onCrash);
    ~MetricKitCrashSubscriber();
    MetricKitCrashSubscriber(const MetricKitCrashSubscriber&) = delete;
    MetricKitCrashSubscriber& operator=(const MetricKitCrashSubscriber&) = delete;

    // ("register" is a keyword of the language.)
    void registerWithSource();
    void unregister();
    // On the source's thread: converts the crashes and makes one hop to the main queue for all of them.
    void didReceive(std::vector<CrashDiagnostic> diagnostics);

    static MetricKitCrash crash(const CrashDiagnostic& diagnostic);
    // "crash signal=11 code=1 reason=…". The Mach exception type of the system's diagnostics has no
    // counterpart in a Linux signal record and is left out; the signal's code stands in the "code" place.
    static std::string summary(const CrashDiagnostic& diagnostic);

private:
    struct Shared;
    static void deliver(const std::shared_ptr<Shared>& shared, std::vector<CrashDiagnostic> diagnostics);

    SystemCrashSource& source_;
    std::shared_ptr<Shared> shared_;
    bool registered_ = false;
};

} // namespace velnor
