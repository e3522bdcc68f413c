#pragma once

#include "Support/Clock.hpp"
#include "Support/UserDefaults.hpp"

#include <optional>
#include <string>

namespace velnor {

// Remembers across launches when banners were last shown, in the user defaults, so the same banner is
// not repeated too often: a 600 s window per topic, a 24 h window per topic and cause while that cause
// is the topic's last one, custom windows chosen by the caller, and snoozes. Keeps nothing in memory
// and adds no lock: each step is one call of the user defaults, and a check and its later record are
// separate steps.
//
// A date that lies ahead of `now` (the clock was set back, then corrected) counts as nothing recorded,
// and a snooze never reaches more than 24 h past `now`, so a wrong clock cannot silence a topic for
// long. Values of the wrong type count as absent.
class NotificationThrottleStore {
public:
    static constexpr Duration topicWindow = std::chrono::seconds(600);
    static constexpr Duration causeWindow = std::chrono::hours(24);
    static constexpr Duration longestSnooze = std::chrono::hours(24);

    // Removes the entries that can no longer hold anything back at `openedAt`: windows 24 h old or in
    // the future, ended snoozes, last causes without their date, and values of the wrong type. Custom
    // windows longer than 24 h are therefore not kept across launches.
    NotificationThrottleStore(UserDefaults defaults, Date openedAt);

    bool allows(const std::string& topic, const std::optional<std::string>& cause, Date now,
                bool checkTopicWindow) const;
    void record(const std::string& topic, const std::optional<std::string>& cause, Date now);
    // Forgets the topic's last cause, so that cause may be shown again at once.
    void clearLastCause(const std::string& topic);

    bool allowsCustomWindow(const std::string& key, double windowSeconds, Date now) const;
    void recordCustomWindow(const std::string& key, Date now);

    // Snoozes the topic for `hours` (at most 24) from `now`.
    void snooze(const std::string& topic, double hours, Date now);
    bool isSnoozed(const std::string& topic, Date now) const;

    static std::string topicKey(const std::string& topic);
    static std::string causeKey(const std::string& topic, const std::string& cause);
    static std::string lastCauseKey(const std::string& topic);
    static std::string customKey(const std::string& key);
    static std::string snoozeKey(const std::string& topic);

private:
    // The date under `key` unless it is missing, not a date or later than `now`.
    std::optional<Date> pastDate(const std::string& key, Date now) const;
    std::optional<std::string> lastCause(const std::string& topic) const;
    void prune(Date now);

    mutable UserDefaults defaults_;
};

} // namespace velnor
