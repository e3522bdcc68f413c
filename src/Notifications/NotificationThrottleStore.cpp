/*
 * Decides whether a banner may be shown by comparing stored dates with the caller's `now`, and
 * writes those dates once it has been. `allows` asks for a snooze first, then follows either the
 * cause or the topic window, and it changes no throttle record itself, so a caller has to follow a
 * shown banner with `record`. Custom windows work as the same kind of pair under keys of their
 * own. The constructor prunes once, and every entry is found by its key prefix, which also tells
 * `prune` how to judge it.
 */
#include "Notifications/NotificationThrottleStore.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

namespace velnor {

namespace {

// The prefixes are part of what is stored: after changing one, entries saved under the old text
// are neither found nor pruned.
constexpr std::string_view topicPrefix = "notif.throttle.topic.";
constexpr std::string_view causePrefix = "notif.throttle.cause.";
constexpr std::string_view lastCausePrefix = "notif.throttle.lastcause.";
constexpr std::string_view customPrefix = "notif.throttle.custom.";
constexpr std::string_view snoozePrefix = "notif.snooze.";

std::string join(std::string_view prefix, const std::string& rest) {
    std::string key(prefix);
    key += rest;
    return key;
}

// The end is exclusive: with a 600 s window, 599 s is inside and 600 s is not. A `since` later
// than `now` gives a negative difference and would count as inside, so callers rule out future
// dates first.
bool within(Date since, Date now, Duration window) {
    return now - since < window;
}

} // namespace

std::string NotificationThrottleStore::topicKey(const std::string& topic) {
    return join(topicPrefix, topic);
}
std::string NotificationThrottleStore::causeKey(const std::string& topic, const std::string& cause) {
    return join(causePrefix, topic + "|" + cause);
}
std::string NotificationThrottleStore::lastCauseKey(const std::string& topic) {
    return join(lastCausePrefix, topic);
}
std::string NotificationThrottleStore::customKey(const std::string& key) {
    return join(customPrefix, key);
}
std::string NotificationThrottleStore::snoozeKey(const std::string& topic) {
    return join(snoozePrefix, topic);
}

NotificationThrottleStore::NotificationThrottleStore(UserDefaults defaults, Date openedAt)
    : defaults_(std::move(defaults)) {
    prune(openedAt);
}

std::optional<Date> NotificationThrottleStore::pastDate(const std::string& key, Date now) const {
    auto date = defaults_.dateForKey(key);
    if (!date || *date > now)
        return std::nullopt;
    return date;
}

std::optional<std::string> NotificationThrottleStore::lastCause(const std::string& topic) const {
    auto value = defaults_.object(lastCauseKey(topic));
    if (!value)
        return std::nullopt;
    if (const auto* text = value->getIf<std::string>())
        return *text;
    return std::nullopt;
}

bool NotificationThrottleStore::allows(const std::string& topic, const std::optional<std::string>& cause,
                                       Date now, bool checkTopicWindow) const {
    if (isSnoozed(topic, now))
        return false;
    // With a cause, `checkTopicWindow` plays no part. After A and then B are recorded, A is
    // allowed at once even if its own date is an hour old, because the last cause is now B.
    if (cause) {
        if (lastCause(topic) != cause)
            return true;
        auto last = pastDate(causeKey(topic, *cause), now);
        return !(last && within(*last, now, causeWindow));
    }
    if (!checkTopicWindow)
        return true;
    auto last = pastDate(topicKey(topic), now);
    return !(last && within(*last, now, topicWindow));
}

void NotificationThrottleStore::record(const std::string& topic, const std::optional<std::string>& cause,
                                       Date now) {
    // The topic's date is written for a banner with a cause too, so it also starts the 600 s
    // window for banners without one.
    defaults_.set(topicKey(topic), now);
    if (cause) {
        defaults_.set(causeKey(topic, *cause), now);
        defaults_.set(lastCauseKey(topic), *cause);
    }
}

void NotificationThrottleStore::clearLastCause(const std::string& topic) {
    auto cause = lastCause(topic);
    if (!cause)
        return;
    // The cause must be read before this, as its text is part of the key. The topic's own date
    // stays, so the 600 s window still holds.
    defaults_.remove(causeKey(topic, *cause));
    defaults_.remove(lastCauseKey(topic));
}

bool NotificationThrottleStore::allowsCustomWindow(const std::string& key, double windowSeconds,
                                                   Date now) const {
    auto last = pastDate(customKey(key), now);
    return !(last && within(*last, now, seconds(windowSeconds)));
}

void NotificationThrottleStore::recordCustomWindow(const std::string& key, Date now) {
    defaults_.set(customKey(key), now);
}

void NotificationThrottleStore::snooze(const std::string& topic, double hours, Date now) {
    // A NaN or negative length snoozes nothing; more than a day is cut to a day.
    double clamped = std::isnan(hours) ? 0.0 : std::clamp(hours, 0.0, 24.0);
    // 1.5 hours stores `now` plus 5400 s. A length of 0 stores `now` itself, which replaces a
    // running snooze and so ends it.
    defaults_.set(snoozeKey(topic), now + seconds(clamped * 3600.0));
}

bool NotificationThrottleStore::isSnoozed(const std::string& topic, Date now) const {
    auto until = defaults_.dateForKey(snoozeKey(topic));
    if (!until)
        return false;
    if (*until - now > longestSnooze) {
        // Set under a clock that ran ahead: keep the longest snooze from now, stored, so that it ends.
        until = now + longestSnooze;
        defaults_.set(snoozeKey(topic), *until);
    }
    return now < *until;
}

void NotificationThrottleStore::prune(Date now) {
    auto values = defaults_.dictionaryRepresentation();
    std::vector<std::string> stale;
    for (const auto& [key, value] : values) {
        std::string_view name = key;
        const Date* date = value.getIf<Date>();
        if (name.starts_with(topicPrefix) || name.starts_with(causePrefix) ||
            name.starts_with(customPrefix)) {
            if (!date || *date > now || !within(*date, now, causeWindow))
                stale.push_back(key);
        } else if (name.starts_with(snoozePrefix)) {
            if (!date || *date <= now)
                stale.push_back(key);
        } else if (name.starts_with(lastCausePrefix)) {
            if (!value.getIf<std::string>())
                stale.push_back(key);
        }
    }
    // Keys are removed only after the loop that collected them.
    for (const auto& key : stale)
        defaults_.remove(key);
    // A last cause goes with its dated record.
    for (const auto& [key, value] : values) {
        if (!std::string_view(key).starts_with(lastCausePrefix))
            continue;
        const auto* cause = value.getIf<std::string>();
        // This asks the defaults again instead of `values`, so a cause date removed just above
        // counts as gone.
        if (cause && !defaults_.object(causeKey(key.substr(lastCausePrefix.size()), *cause)))
            defaults_.remove(key);
    }
}

} // namespace velnor
