#pragma once

#include "Platform/RunningInstances.hpp"

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace velnor {

class LogSink;

// What the single-instance rule needs of a running instance (RunningInstance, or a test's own type):
// its process identifier and whether it has ended.
template <class T>
concept RunningInstanceLike = requires(const T& instance) {
    { instance.processIdentifier() } -> std::convertible_to<std::int32_t>;
    { instance.isTerminated() } -> std::convertible_to<bool>;
};

namespace SingleInstance {

// The first instance, in list order, that is not this process and has not ended; null when none.
// Changes nothing. `among` holds pointers (raw or smart) to running instances.
template <std::ranges::input_range Instances>
requires RunningInstanceLike<
    std::remove_cvref_t<decltype(*std::declval<std::ranges::range_value_t<Instances>>())>>
    std::ranges::range_value_t<Instances> other(const Instances& among, std::int32_t ownPID) {
    for (const auto& instance : among)
        if (instance && instance->processIdentifier() != ownPID && !instance->isTerminated())
            return instance;
    return {};
}

// What the entry point knows when it applies the rule.
struct LaunchContext {
    bool runningTests = false;
    // VELNOR_ALLOW_MULTIPLE_INSTANCES is in the environment (with any value, even empty).
    bool allowMultipleInstances = false;
    // The main bundle's identifier; none skips the rule.
    std::optional<std::string> bundleIdentifier;
    std::int32_t ownPID = 0;
};

struct LaunchOutcome {
    // Another instance runs and was asked to come to the front: this process must exit with status 0.
    bool exitNow = false;
    // The process identifier of that instance.
    std::int32_t otherPID = 0;
    // This process holds the identifier and receives activation requests.
    bool isPrimary = false;
};

// Applies the single-instance rule: unless a test host runs, the rule is switched off or the bundle
// has no identifier, this process becomes the primary instance, or the running one is brought to the
// front after the line "Velnor main: already running (pid N) — activating it and exiting" is written.
// The primary is claimed first and only a failed claim looks for the other instance, so two launches
// at the same moment cannot both run. A machinery that cannot be used (the runtime folder, the
// identifier) is reported and the process runs without the rule.
LaunchOutcome enforce(RunningInstances& instances, const LaunchContext& context, LogSink* sink = nullptr);

} // namespace SingleInstance

} // namespace velnor
