#pragma once

// The desktop's notification centre (the platform's UNUserNotificationCenter), reduced to what the
// notification manager uses. Completions and delegate calls arrive on the centre's own threads, not on
// the main thread, unless an implementation says otherwise.

#include "Support/Clock.hpp"
#include "Support/Error.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velnor {

// How insistently a banner is shown (the platform's interruption levels).
enum class InterruptionLevel { passive, active, timeSensitive, critical };

enum class NotificationSound { none, standard };

// Values a banner carries for the code that handles the user's answer.
using NotificationUserInfoValue = std::variant<std::string, double>;
using NotificationUserInfo = std::map<std::string, NotificationUserInfoValue>;

// The text under `key`, none when it is missing or not a text.
std::optional<std::string> userInfoText(const NotificationUserInfo& userInfo, const std::string& key);
// The number under `key`, none when it is missing or not a number.
std::optional<double> userInfoNumber(const NotificationUserInfo& userInfo, const std::string& key);

struct NotificationContent {
    std::string title;
    std::string body;
    NotificationSound sound = NotificationSound::none;
    std::string categoryIdentifier;
    NotificationUserInfo userInfo;
    // None keeps the platform's default level.
    std::optional<InterruptionLevel> interruptionLevel;

    friend bool operator==(const NotificationContent&, const NotificationContent&) = default;

    std::optional<std::string> text(const std::string& key) const { return userInfoText(userInfo, key); }
    std::optional<double> number(const std::string& key) const { return userInfoNumber(userInfo, key); }
};

// Shows the request after a delay instead of at once.
struct NotificationTrigger {
    Duration interval{};
    bool repeats = false;
    friend bool operator==(const NotificationTrigger&, const NotificationTrigger&) = default;
};

struct NotificationRequest {
    // A newer request with the same identifier replaces the older one.
    std::string identifier;
    NotificationContent content;
    // None: delivered at once; otherwise pending until the trigger fires.
    std::optional<NotificationTrigger> trigger;
    friend bool operator==(const NotificationRequest&, const NotificationRequest&) = default;
};

struct NotificationAction {
    enum Option : unsigned { authenticationRequired = 1u << 0, destructive = 1u << 1, foreground = 1u << 2 };
    std::string identifier;
    std::string title;
    unsigned options = 0;
    friend bool operator==(const NotificationAction&, const NotificationAction&) = default;
};

struct NotificationCategory {
    std::string identifier;
    std::vector<NotificationAction> actions;
    std::vector<std::string> intentIdentifiers;
    unsigned options = 0;
    friend bool operator==(const NotificationCategory&, const NotificationCategory&) = default;
};

enum class AuthorizationStatus { notDetermined, denied, authorized, provisional, ephemeral };
std::string_view toString(AuthorizationStatus status);

struct AuthorizationOptions {
    bool badge = false;
    bool sound = false;
    bool alert = false;
    friend bool operator==(const AuthorizationOptions&, const AuthorizationOptions&) = default;
};

// A delivered banner.
struct DeliveredNotification {
    Date date;
    NotificationRequest request;
    friend bool operator==(const DeliveredNotification&, const DeliveredNotification&) = default;
};

// The user's answer to a banner.
struct NotificationResponse {
    // A click on the banner itself.
    static constexpr std::string_view defaultActionIdentifier =
        "com.apple.UNNotificationDefaultActionIdentifier";
    // The banner was dismissed.
    static constexpr std::string_view dismissActionIdentifier =
        "com.apple.UNNotificationDismissActionIdentifier";

    DeliveredNotification notification;
    std::string actionIdentifier;
};

// How a banner is shown while the application is in front.
struct PresentationOptions {
    bool banner = false;
    bool sound = false;
    bool list = false;
    bool badge = false;
    friend bool operator==(const PresentationOptions&, const PresentationOptions&) = default;
};

// The error domain of the centre's refusals, with the platform's codes.
namespace NotificationErrorCode {
inline constexpr std::string_view domain = "UNErrorDomain";
inline constexpr std::int64_t notificationsNotAllowed = 1;
inline constexpr std::int64_t attachmentInvalidURL = 100;
inline constexpr std::int64_t notificationInvalidNoDate = 1400;
inline constexpr std::int64_t notificationInvalidNoContent = 1401;
} // namespace NotificationErrorCode

// Receives the banners presented while the application is in front and the user's answers. Called on
// the centre's thread; each completion must be called once.
class NotificationCenterDelegate {
public:
    virtual ~NotificationCenterDelegate() = default;
    virtual void willPresent(const DeliveredNotification& notification,
                             std::function<void(PresentationOptions)> completion) = 0;
    virtual void didReceive(const NotificationResponse& response, std::function<void()> completion) = 0;
};

class NotificationCentering {
public:
    using AddCompletion = std::function<void(const std::optional<Error>& error)>;
    using IdentifiersCompletion = std::function<void(std::vector<std::string> identifiers)>;
    using AuthorizationCompletion = std::function<void(bool granted, const std::optional<Error>& error)>;
    using StatusCompletion = std::function<void(AuthorizationStatus status)>;

    virtual ~NotificationCentering() = default;

    // An empty completion is not called.
    virtual void add(NotificationRequest request, AddCompletion completion) = 0;
    virtual void removeDeliveredNotifications(const std::vector<std::string>& identifiers) = 0;
    virtual void removePendingNotificationRequests(const std::vector<std::string>& identifiers) = 0;
    // Identifiers only, not the notifications themselves.
    virtual void getDeliveredIdentifiers(IdentifiersCompletion completion) = 0;
    virtual void getPendingIdentifiers(IdentifiersCompletion completion) = 0;
    // Replaces the categories the centre had.
    virtual void setNotificationCategories(std::vector<NotificationCategory> categories) = 0;
    // Held weakly.
    virtual void setDelegate(std::weak_ptr<NotificationCenterDelegate> delegate) = 0;
    virtual void requestAuthorization(AuthorizationOptions options, AuthorizationCompletion completion) = 0;
    virtual void getAuthorizationStatus(StatusCompletion completion) = 0;
};

} // namespace velnor
