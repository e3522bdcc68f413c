#pragma once

#include "Support/Clock.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace velnor {

class Executor;

// Another running copy of an application, as the entry point sees it (the platform's
// NSRunningApplication).
class RunningInstance {
public:
    virtual ~RunningInstance() = default;
    virtual std::int32_t processIdentifier() const = 0;
    virtual bool isTerminated() const = 0;
    // Asks the instance to come to the front with all its windows. Whether it did is not reported.
    virtual void bringToFront() = 0;
};

// The single-instance machinery: who runs with a bundle identifier, and activation requests between
// instances.
//
// Race-free use at launch:
//   while (!instances.claimPrimary(id)) {
//       if (other instance in runningApplications(id)) { bring it to the front; exit }
//   }   // the loop ends at once unless the other instance quits while we look
//   instances.onActivateRequest(mainQueue, raiseWindows);
class RunningInstances {
public:
    static constexpr Duration defaultActivateTimeout = std::chrono::seconds(2);

    virtual ~RunningInstances() = default;

    // Makes this process the primary instance for `bundleID` for this object's lifetime. True when no
    // other live instance holds it (also when this object already does). Throws Error for an identifier
    // that cannot name a file, or when the runtime folder cannot be used.
    virtual bool claimPrimary(std::string_view bundleID) = 0;

    // The instances running with `bundleID`, in the system's order: this process when it is the primary,
    // otherwise the primary of another process, if there is one.
    virtual std::vector<std::shared_ptr<RunningInstance>> runningApplications(std::string_view bundleID) = 0;

    // Asks the primary of `bundleID` to come to the front and waits up to `timeout` for its answer.
    // False when nobody answers in time (no instance, a stale socket, a hung instance).
    virtual bool activateOther(std::string_view bundleID, Duration timeout) = 0;
    bool activateOther(std::string_view bundleID) { return activateOther(bundleID, defaultActivateTimeout); }

    // Where activation requests for the claimed identifier go: `callback` runs on `executor`, which must
    // outlive this object. Requests that arrived before a callback was set are delivered once now.
    virtual void onActivateRequest(Executor& executor, std::function<void()> callback) = 0;
};

} // namespace velnor
