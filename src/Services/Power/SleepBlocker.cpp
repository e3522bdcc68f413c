/*
 * Keeps one live power assertion id per key in `held_`, so that repeated holds or releases under a
 * key change nothing after the first. An entry is added only once the system has granted the
 * assertion, and is taken out together with it; the destructor returns whatever ids are left.
 */
#include "Services/Power/SleepBlocker.hpp"

#include "Services/Log/VelLog.hpp"
#include "Support/SharedInstance.hpp"

namespace velnor {

SleepBlocker::SleepBlocker(PowerAssertions& assertions, SystemLog logger)
    : assertions_(assertions)
    , logger_(std::move(logger)) {}

SleepBlocker::~SleepBlocker() {
    for (const auto& [key, id] : held_)
        assertions_.release(id);
}

SleepBlocker& SleepBlocker::shared() {
    return SharedInstance<SleepBlocker>::get();
}

void SleepBlocker::hold(std::string_view key, std::string_view reason) {
    // The map's `std::less<>` lets this lookup take the string_view without building a string.
    if (held_.contains(key))
        return;
    const auto created = assertions_.create(PowerAssertions::preventUserIdleSystemSleep,
                                            PowerAssertions::levelOn, std::string(reason));
    if (created.status != PowerAssertions::success) {
        logger_.error("sleep assertion '%{public}s' failed: %d", key, created.status);
        return;
    }
    held_.emplace(std::string(key), created.id);
    logger_.log("sleep blocked (%{public}s)", key);
    VelLog::info(VelLog::Category::system, "sleepBlockHold", {{"key", std::string(key)}});
}

void SleepBlocker::release(std::string_view key) {
    const auto found = held_.find(key);
    if (found == held_.end())
        return;
    // Copied out first, because erasing the entry invalidates `found`.
    const auto id = found->second;
    held_.erase(found);
    assertions_.release(id);
    logger_.log("sleep unblocked (%{public}s)", key);
    VelLog::info(VelLog::Category::system, "sleepBlockRelease", {{"key", std::string(key)}});
}

bool SleepBlocker::isHeld(std::string_view key) const {
    return held_.contains(key);
}

} // namespace velnor
