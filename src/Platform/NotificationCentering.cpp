/*
 * Reads typed values out of a banner's user info and names authorization statuses. Both readers go
 * through valueOf, which needs the exact key and the exact stored type and converts nothing.
 */
#include "Platform/NotificationCentering.hpp"

namespace velnor {

namespace {
template <class T> std::optional<T> valueOf(const NotificationUserInfo& userInfo, const std::string& key) {
    auto found = userInfo.find(key);
    if (found == userInfo.end())
        return std::nullopt;
    // get_if gives null when the variant holds the other type, so a number stored as the text "5"
    // reads as none through userInfoNumber instead of throwing.
    if (const auto* value = std::get_if<T>(&found->second))
        return *value;
    return std::nullopt;
}
} // namespace

std::optional<std::string> userInfoText(const NotificationUserInfo& userInfo, const std::string& key) {
    return valueOf<std::string>(userInfo, key);
}

std::optional<double> userInfoNumber(const NotificationUserInfo& userInfo, const std::string& key) {
    return valueOf<double>(userInfo, key);
}

std::string_view toString(AuthorizationStatus status) {
    switch (status) {
    case AuthorizationStatus::notDetermined:
        return "notDetermined";
    case AuthorizationStatus::denied:
        return "denied";
    case AuthorizationStatus::authorized:
        return "authorized";
    case AuthorizationStatus::provisional:
        return "provisional";
    case AuthorizationStatus::ephemeral:
        return "ephemeral";
    }
    return "notDetermined";
}

} // namespace velnor
