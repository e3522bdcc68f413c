/*
 * Shows notifications through the session bus service org.freedesktop.Notifications and turns its
 * signals into delegate responses. Immediate requests are posted to the bus thread, where notify()
 * sends them and records the banner in shown_; requests with a trigger wait in pending_ until a
 * timer passes them through add() again. Once the loop runs, shown_ and markupFor_ are used on the
 * bus thread alone and so take no lock, while mutex_ guards the pending requests, categories and
 * delegate. Completions and delegate calls run on the callbacks_ queue.
 */
#include "Platform/Host/FreedesktopNotificationCenter.hpp"

#include "Platform/Host/SystemBusLoop.hpp"
#include "Support/Clock.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <systemd/sd-bus.h>
#include <utility>

namespace velnor {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// The key the service reports when the banner itself is activated rather than one of its buttons;
// onSignal translates it back.
constexpr const char* kDefaultAction = "default";

// The reasons of NotificationClosed.
constexpr std::uint32_t kDismissedByUser = 2;

// The service's urgency hint: low, normal, critical.
std::uint8_t urgency(const std::optional<InterruptionLevel>& level) {
    // An unset level counts as normal, 1. The service has only three steps, so timeSensitive
    // shares 1 with active, and critical alone gets 2.
    if (!level)
        return 1;
    switch (*level) {
    case InterruptionLevel::passive:
        return 0;
    case InterruptionLevel::active:
    case InterruptionLevel::timeSensitive:
        return 1;
    case InterruptionLevel::critical:
        return 2;
    }
    return 1;
}

// Where the service reads markup in the body, our text must stay text.
std::string escapeMarkup(std::string_view text) {
    // One pass over the input, so the ampersand of an entity just written is not escaped again.
    // The reserved size is only a lower bound: the three characters a<b grow to six.
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

Error serviceError(const sd_bus_error& error, int result) {
    // sd-bus reports failures as negative errno values, and the Error carries the positive one:
    // -111 becomes 111. A failure that came without a D-Bus error name is filed under the
    // service's name. The name is copied, so callers may free the sd_bus_error afterwards.
    return Error("Служба уведомлений не ответила: " + SystemBusLoop::errorText(error.message, result),
                 error.name ? std::string(error.name) : std::string(kName), result < 0 ? -result : result,
                 nullptr, "NotificationServiceError");
}

Error noBusError() {
    return Error("Служба уведомлений недоступна: нет сеансовой шины", std::string(kName), ENOTCONN, nullptr,
                 "NotificationServiceError");
}

// Appends the notification's hints (a{sv}).
int appendHints(sd_bus_message* message, const NotificationContent& content) {
    // Each step runs only while the result is still non-negative, so the first failure is what the
    // caller gets. Exactly one sound hint is sent: a named sound for the standard one, otherwise a
    // request for silence.
    int result = sd_bus_message_open_container(message, 'a', "{sv}");
    if (result >= 0)
        result = sd_bus_message_append(message, "{sv}", "urgency", "y", urgency(content.interruptionLevel));
    if (result >= 0) {
        if (content.sound == NotificationSound::standard)
            result = sd_bus_message_append(message, "{sv}", "sound-name", "s", "message-new-instant");
        else
            result = sd_bus_message_append(message, "{sv}", "suppress-sound", "b", 1);
    }
    if (result >= 0)
        result = sd_bus_message_close_container(message);
    return result;
}

} // namespace

// sd-bus takes plain function pointers, so the handlers are static and receive the centre through
// the data pointer registered with each match.
struct FreedesktopNotificationCenter::Callbacks {
    static int onNameOwnerChanged(sd_bus_message* message, void* data, sd_bus_error*) {
        auto* self = static_cast<FreedesktopNotificationCenter*>(data);
        const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
        if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0 ||
            std::string_view(name) != kName)
            return 0;
        // Capabilities belong to one running service, so the next notify() must ask the new owner
        // again.
        self->markupFor_.reset();
        // An empty old owner means the name was free, an empty new owner that it is free now. A
        // handover from one service to another has both, and then both branches run.
        if (*oldOwner != '\0') {
            // Its banners went with it.
            std::erase_if(self->shown_, [&](const Shown& shown) { return shown.owner == oldOwner; });
            self->log_.notice("notification service left: %{public}s", std::string(oldOwner));
        }
        if (*newOwner != '\0')
            self->log_.notice("notification service appeared: %{public}s", std::string(newOwner));
        return 0;
    }

    static int onSignal(sd_bus_message* message, void* data, sd_bus_error*) {
        auto* self = static_cast<FreedesktopNotificationCenter*>(data);
        // The sender is the service's unique bus name, the same form notify() stores as owner, so
        // the two can be compared directly.
        const char* sender = sd_bus_message_get_sender(message);
        if (!sender)
            return 0;
        std::uint32_t id = 0;
        if (sd_bus_message_is_signal(message, kInterface, "ActionInvoked")) {
            const char* key = nullptr;
            if (sd_bus_message_read(message, "us", &id, &key) < 0)
                return 0;
            // Keys other than the default one are the action identifiers notify() sent, and go
            // back unchanged.
            self->answer(sender, id,
                         std::string_view(key) == kDefaultAction
                             ? std::string(NotificationResponse::defaultActionIdentifier)
                             : std::string(key));
        } else if (sd_bus_message_is_signal(message, kInterface, "NotificationClosed")) {
            std::uint32_t reason = 0;
            if (sd_bus_message_read(message, "uu", &id, &reason) < 0)
                return 0;
            // Only the user's dismissal counts as a response; a banner closed for another reason
            // is just forgotten. When a close follows an invoked action, answer() has already
            // removed the record, so no second response is sent.
            if (reason == kDismissedByUser)
                self->answer(sender, id, std::string(NotificationResponse::dismissActionIdentifier));
            else
                std::erase_if(self->shown_,
                              [&](const Shown& shown) { return shown.id == id && shown.owner == sender; });
        }
        return 0;
    }
};

FreedesktopNotificationCenter::FreedesktopNotificationCenter(Clock& clock,
                                                             std::optional<std::string> busAddress)
    : clock_(clock)
    , loop_(std::make_unique<SystemBusLoop>(busAddress, SystemBusLoop::Bus::session)) {
    // A bus connection must not be used by two threads at once, so the matches and the first query
    // are made here, before start() hands it to the bus thread.
    bus_ = loop_->bus();
    if (!bus_) {
        log_.error("session bus unavailable: %{public}s", loop_->error());
        // Started even without a bus: add() and the authorization calls report their errors from
        // work posted to this loop.
        loop_->start();
        return;
    }
    connected_ = true;
    int result = sd_bus_add_match(bus_, nullptr,
                                  "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                  "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                                  "arg0='org.freedesktop.Notifications'",
                                  &Callbacks::onNameOwnerChanged, this);
    // This match names no sender, so signals from any peer on that path arrive; answer() and the
    // close handler compare the sender with the banner's owner.
    if (result >= 0)
        result = sd_bus_add_match(bus_, nullptr,
                                  "type='signal',path='/org/freedesktop/Notifications',"
                                  "interface='org.freedesktop.Notifications'",
                                  &Callbacks::onSignal, this);
    if (result < 0)
        log_.error("notification signals not watched: %{public}s", SystemBusLoop::errorText(nullptr, result));
    // Filled whenever serverInformation() returns none, so it can be read below without a check.
    std::optional<Error> error;
    serverAtLaunch_ = serverInformation(&error);
    if (!serverAtLaunch_)
        log_.notice("no notification service yet: %{public}s", error->description());
    loop_->start();
}

FreedesktopNotificationCenter::~FreedesktopNotificationCenter() {
    std::unique_ptr<SystemBusLoop> loop;
    {
        // Held only for the move. A post() arriving during the shutdown then finds loop_ null and
        // returns at once, instead of waiting for the bus thread to end.
        std::lock_guard lock(loopMutex_);
        loop = std::move(loop_);
    }
    // The bus thread goes first (finishing the work handed to it); the callbacks' queue then runs
    // what it passed on.
    loop.reset();
}

void FreedesktopNotificationCenter::post(std::function<void()> work) {
    // Once the destructor has taken loop_, the work is dropped together with the completion it
    // holds.
    std::lock_guard lock(loopMutex_);
    if (loop_)
        loop_->post(std::move(work));
}

void FreedesktopNotificationCenter::deliver(std::function<void()> work) {
    callbacks_.post(std::move(work));
}

std::shared_ptr<NotificationCenterDelegate> FreedesktopNotificationCenter::currentDelegate() const {
    // The returned shared pointer keeps the delegate alive during the call, which is made after
    // the lock is released, so the delegate may call back into methods that take mutex_.
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

// MARK: On the bus thread

std::optional<std::string> FreedesktopNotificationCenter::serverInformation(std::optional<Error>* failure) {
    if (!bus_) {
        if (failure)
            *failure = noBusError();
        return std::nullopt;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int result =
        sd_bus_call_method(bus_, kName, kPath, kInterface, "GetServerInformation", &error, &reply, "");
    const char *name = nullptr, *vendor = nullptr, *version = nullptr, *specVersion = nullptr;
    if (result >= 0)
        result = sd_bus_message_read(reply, "ssss", &name, &vendor, &version, &specVersion);
    // The strings read above point into the reply, so the text is built before the reply is
    // released. Name "Foo" and version "1.2" give "Foo 1.2".
    std::optional<std::string> server;
    if (result >= 0)
        server = std::string(name) + " " + version;
    else if (failure)
        *failure = serviceError(error, result);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return server;
}

bool FreedesktopNotificationCenter::serviceReadsMarkup() {
    // Needs a bus, which notify() checks first. An answered query is remembered until the service
    // changes owner; a failed one yields false for this banner only and is tried again for the
    // next.
    if (markupFor_)
        return *markupFor_;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    bool markup = false;
    if (sd_bus_call_method(bus_, kName, kPath, kInterface, "GetCapabilities", &error, &reply, "") >= 0) {
        char** capabilities = nullptr;
        if (sd_bus_message_read_strv(reply, &capabilities) >= 0 && capabilities) {
            // No early exit on a match: the array and each string in it are ours to free, so the
            // loop has to reach the end.
            for (char** capability = capabilities; *capability; ++capability) {
                markup = markup || std::string_view(*capability) == "body-markup";
                std::free(*capability);
            }
            std::free(static_cast<void*>(capabilities));
        }
        markupFor_ = markup;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return markup;
}

std::optional<Error> FreedesktopNotificationCenter::notify(const NotificationRequest& request) {
    if (!bus_)
        return noBusError();
    const NotificationContent& content = request.content;
    // A flat list of key and label pairs. A category with one action "reply" titled "Reply" gives
    // default, an empty label, reply, Reply; an unknown category leaves just the first pair.
    std::vector<std::string> actions{kDefaultAction, ""};
    {
        std::lock_guard lock(mutex_);
        auto category =
            std::ranges::find(categories_, content.categoryIdentifier, &NotificationCategory::identifier);
        if (category != categories_.end())
            for (const auto& action : category->actions) {
                actions.push_back(action.identifier);
                actions.push_back(action.title);
            }
    }
    // Pointers are taken only now that the list is complete, since growing it could move the
    // strings. The closing null marks the end for sd-bus.
    std::vector<const char*> actionArray;
    for (const auto& text : actions)
        actionArray.push_back(text.c_str());
    actionArray.push_back(nullptr);

    // Zero asks for a new banner. When the identifier is already on screen, its id is sent so that
    // the service replaces that banner instead of adding another.
    std::uint32_t replaces = 0;
    auto shown = std::ranges::find(shown_, request.identifier,
                                   [](const Shown& item) { return item.notification.request.identifier; });
    if (shown != shown_.end())
        replaces = shown->id;
    // Escaped only for a service that parses markup; another would show the entities literally.
    const std::string body = serviceReadsMarkup() ? escapeMarkup(content.body) : content.body;

    sd_bus_message* message = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int result = sd_bus_message_new_method_call(bus_, &message, kName, kPath, kInterface, "Notify");
    // The arguments must follow the order of the Notify signature: application, replaced id, icon
    // (empty here), title, body, then actions, hints and time-out.
    if (result >= 0)
        result = sd_bus_message_append(message, "susss", appName, replaces, "", content.title.c_str(),
                                       body.c_str());
    if (result >= 0)
        result = sd_bus_message_append_strv(message, const_cast<char**>(actionArray.data()));
    if (result >= 0)
        result = appendHints(message, content);
    // Minus one leaves the time on screen to the service.
    if (result >= 0)
        result = sd_bus_message_append(message, "i", -1);
    if (result >= 0)
        result = sd_bus_call(bus_, message, 0, &error, &reply);
    std::uint32_t id = 0;
    if (result >= 0)
        result = sd_bus_message_read(reply, "u", &id);
    std::optional<Error> failure;
    if (result < 0) {
        failure = serviceError(error, result);
    } else {
        const char* sender = sd_bus_message_get_sender(reply);
        // Keeps identifiers and ids unique in shown_. Replacing "a" under id 7 swaps its record;
        // if the service reuses 7 for "b", the stale record of "a" goes too.
        std::erase_if(shown_, [&](const Shown& item) {
            return item.notification.request.identifier == request.identifier || item.id == id;
        });
        shown_.push_back(Shown{id, sender ? sender : "", DeliveredNotification{clock_.now(), request}});
    }
    // Reached on failure as well: unref accepts null, so messages that were never created need no
    // special case.
    sd_bus_message_unref(reply);
    sd_bus_message_unref(message);
    sd_bus_error_free(&error);
    return failure;
}

void FreedesktopNotificationCenter::answer(const std::string& sender, std::uint32_t id,
                                           std::string actionIdentifier) {
    auto shown = std::ranges::find_if(
        shown_, [&](const Shown& item) { return item.id == id && item.owner == sender; });
    if (shown == shown_.end())
        return;
    // The record leaves shown_ before the response is delivered, so a banner is answered at most
    // once. The delegate is looked up when the queued work runs, not when the signal arrives.
    NotificationResponse response{std::move(shown->notification), std::move(actionIdentifier)};
    shown_.erase(shown);
    deliver([this, response = std::move(response)] {
        if (auto delegate = currentDelegate())
            delegate->didReceive(response, [] {});
    });
}

// MARK: The interface

void FreedesktopNotificationCenter::add(NotificationRequest request, AddCompletion completion) {
    // A scheduled request replaces a pending one with the same identifier, and its completion
    // reports success for the scheduling alone; a later failure to show it is only logged.
    if (request.trigger) {
        {
            std::lock_guard lock(mutex_);
            std::erase_if(pending_,
                          [&](const Pending& item) { return item.request.identifier == request.identifier; });
            pending_.push_back(Pending{nextTicket_++, std::move(request)});
            schedule(pending_.back());
        }
        if (completion)
            deliver([completion = std::move(completion)] { completion(std::nullopt); });
        return;
    }
    // A pending request with the same identifier is left alone here, which a repeating one relies
    // on, as its own banners come through this path.
    post([this, request = std::move(request), completion = std::move(completion)]() mutable {
        auto error = notify(request);
        if (error)
            log_.error("banner not shown: %{public}s", error->description());
        if (completion)
            deliver([completion = std::move(completion), error = std::move(error)] { completion(error); });
    });
}

// Called with `mutex_` held.
void FreedesktopNotificationCenter::schedule(const Pending& pending) {
    // The timer carries the ticket, not a reference, because pending_ may shift meanwhile. If "a"
    // is added twice with tickets 4 and 5, the timer for 4 finds nothing and returns, and only 5
    // shows a banner.
    callbacks_.postAfter(pending.request.trigger->interval, [this, ticket = pending.ticket] {
        std::optional<NotificationRequest> due;
        {
            std::lock_guard lock(mutex_);
            auto found = std::ranges::find(pending_, ticket, &Pending::ticket);
            if (found == pending_.end())
                return;
            due = found->request;
            // With its trigger still set, add() would queue the copy again instead of showing it.
            due->trigger.reset();
            // A repeating entry keeps its ticket and starts its next interval now, so removing it
            // from pending_ ends the series.
            if (found->request.trigger->repeats)
                schedule(*found);
            else
                pending_.erase(found);
        }
        add(std::move(*due), nullptr);
    });
}

void FreedesktopNotificationCenter::removeDeliveredNotifications(
    const std::vector<std::string>& identifiers) {
    if (identifiers.empty())
        return;
    post([this, identifiers] {
        // Without a bus nothing enters shown_, so the loop body is not reached with a null bus_.
        // Signals arriving during the blocking call stay queued, so no handler changes shown_
        // under the iterator.
        for (auto it = shown_.begin(); it != shown_.end();) {
            if (std::ranges::find(identifiers, it->notification.request.identifier) == identifiers.end()) {
                ++it;
                continue;
            }
            sd_bus_error error = SD_BUS_ERROR_NULL;
            int result = sd_bus_call_method(bus_, kName, kPath, kInterface, "CloseNotification", &error,
                                            nullptr, "u", it->id);
            if (result < 0)
                log_.info("banner not closed: %{public}s", SystemBusLoop::errorText(error.message, result));
            sd_bus_error_free(&error);
            // Forgotten even if the call failed, and before the resulting close signal is handled,
            // so a removal is not reported as a response.
            it = shown_.erase(it);
        }
    });
}

void FreedesktopNotificationCenter::removePendingNotificationRequests(
    const std::vector<std::string>& identifiers) {
    // Timers are not cancelled; each finds its ticket gone when it fires.
    std::lock_guard lock(mutex_);
    std::erase_if(pending_, [&](const Pending& item) {
        return std::ranges::find(identifiers, item.request.identifier) != identifiers.end();
    });
}

void FreedesktopNotificationCenter::getDeliveredIdentifiers(IdentifiersCompletion completion) {
    // Read on the bus thread because shown_ has no lock.
    post([this, completion = std::move(completion)]() mutable {
        std::vector<std::string> identifiers;
        for (const auto& item : shown_)
            identifiers.push_back(item.notification.request.identifier);
        if (completion)
            deliver([completion = std::move(completion), identifiers = std::move(identifiers)]() mutable {
                completion(std::move(identifiers));
            });
    });
}

void FreedesktopNotificationCenter::getPendingIdentifiers(IdentifiersCompletion completion) {
    std::vector<std::string> identifiers;
    {
        // The names are copied under the lock and handed over after it. Repeating requests stay
        // listed; a single one disappears when its timer fires, before its banner is sent.
        std::lock_guard lock(mutex_);
        for (const auto& item : pending_)
            identifiers.push_back(item.request.identifier);
    }
    if (completion)
        deliver([completion = std::move(completion), identifiers = std::move(identifiers)]() mutable {
            completion(std::move(identifiers));
        });
}

void FreedesktopNotificationCenter::setNotificationCategories(std::vector<NotificationCategory> categories) {
    // Replaces the whole set. Banners already on screen keep the actions they were sent with.
    std::lock_guard lock(mutex_);
    categories_ = std::move(categories);
}

void FreedesktopNotificationCenter::setDelegate(std::weak_ptr<NotificationCenterDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void FreedesktopNotificationCenter::requestAuthorization(AuthorizationOptions,
                                                         AuthorizationCompletion completion) {
    // The options are not used: permission is granted when the service answers, and otherwise the
    // error says why not.
    post([this, completion = std::move(completion)]() mutable {
        std::optional<Error> error;
        const bool granted = serverInformation(&error).has_value();
        if (completion)
            deliver([completion = std::move(completion), granted, error = std::move(error)] {
                completion(granted, error);
            });
    });
}

void FreedesktopNotificationCenter::getAuthorizationStatus(StatusCompletion completion) {
    post([this, completion = std::move(completion)]() mutable {
        // Asked afresh on each call; a missing bus and a silent service both read as denied.
        const auto status =
            serverInformation(nullptr) ? AuthorizationStatus::authorized : AuthorizationStatus::denied;
        if (completion)
            deliver([completion = std::move(completion), status] { completion(status); });
    });
}

} // namespace velnor
