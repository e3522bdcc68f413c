#pragma once

#include "Notifications/NotificationManager.hpp"
#include "Support/Clock.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Task.hpp"

#include <functional>
#include <optional>
#include <string>

namespace velnor {

class CallDetector;
class CallSessionPolicy;
class Executor;
class MeetingCoordinator;
class RecordCommands;

// What the application does with the user's answers to banners: record or skip from the call prompt,
// open pairing, process a failed recording again, keep a failure text for the menu, and re-read the
// permissions when banners are allowed or denied. The manager calls back on the centre's thread (or
// the failing work's), so every callback holds this object weakly and moves its work onto the main
// queue, where the call-session policy, the coordinator and the permissions live.
class NotificationActionWiring {
public:
    using Context = NotificationManager::Context;
    using FailedTranscriptionContext = NotificationManager::FailedTranscriptionContext;

    struct Dependencies {
        Executor& mainQueue;
        Clock& clock;
        NotificationManager& notifications;
        RecordCommands& commands;
        CallSessionPolicy& callSession;
        // The active call names the recording's origin when the prompt carried no identity.
        CallDetector& detector;
        // The coordinator, made on first use.
        std::function<MeetingCoordinator&()> coordinator;
        // Brings the setup wizard to the front or opens it anew; none does nothing.
        std::function<void()> reopenOnboarding;
        // Re-reads every permission; none does nothing.
        std::function<void()> refreshPermissions;
        SystemLog logger{"com.velnor.app", "AppDelegate"};
    };

    explicit NotificationActionWiring(Dependencies dependencies);
    NotificationActionWiring(const NotificationActionWiring&) = delete;
    NotificationActionWiring& operator=(const NotificationActionWiring&) = delete;

    // Asks the centre for the authorization status and installs the answer callbacks; once per launch,
    // on the main queue.
    void configureNotifications();

private:
    using Weak = LifetimeToken<NotificationActionWiring>::Weak;

    static Task<void> recordFromPrompt(Weak weak, Context context);
    void skip(const std::string& identity);
    void retryTranscription(const FailedTranscriptionContext& context);
    std::optional<std::string> activeCallIdentity() const;

    Dependencies deps_;
    LifetimeToken<NotificationActionWiring> self_{this};
};

} // namespace velnor
