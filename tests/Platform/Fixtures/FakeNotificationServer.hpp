/*
 * Records incoming Notify and CloseNotification calls on a background thread and keeps a separate
 * map of the banners still shown. The test's thread reads copies of those records, or sends the
 * signals a user's action would cause. One mutex covers the sd-bus connection and the records: the
 * serving loop holds it around message processing, so the handlers run with it held and must not
 * take it, while the public methods take it themselves. The caller's PrivateBus supplies the
 * daemon; this class owns just its connection to it.
 */
#pragma once

// A notification server on a private bus, as a desktop runs one: it owns org.freedesktop.Notifications,
// answers Notify with an id (the one it was asked to replace, when that banner is still shown),
// CloseNotification with NotificationClosed (reason 3), GetCapabilities and GetServerInformation, and
// lets the test play the user (an action invoked, a banner dismissed or expired). It can refuse Notify
// with an error or leave it unanswered. Destroying it leaves the bus, as a service that stops does.

#include "Platform/Fixtures/PrivateBus.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <systemd/sd-bus.h>
#include <thread>
#include <vector>

namespace velnor {

class FakeNotificationServer {
public:
    // Fixed once the server is built, so the serving thread reads them without further care. If
    // both silent and notifyError are set, silent wins, as onNotify checks it first.
    struct Options {
        bool bodyMarkup = false;
        // Notify answers with this D-Bus error.
        std::optional<std::string> notifyError;
        // Notify is never answered.
        bool silent = false;
    };

    struct Notification {
        std::string appName;
        std::uint32_t replacesId = 0;
        std::string summary, body;
        // Kept as sent: a flat list in which key and label alternate, so one button takes two
        // entries.
        std::vector<std::string> actions;
        std::map<std::string, std::string> hints; // "urgency" as its number, booleans as 0/1
        std::int32_t expireTimeout = 0;
        // Stays 0 for a Notify that was refused or left unanswered, since neither gets an id.
        std::uint32_t id = 0;
    };

    FakeNotificationServer(const PrivateBus& bus, Options options)
        : options_(std::move(options)) {
        bus_ = bus.connect();
        try {
            PrivateBus::check(sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/Notifications",
                                                       "org.freedesktop.Notifications", vtable, this));
            // Requested after the object is in place, so a client that sees the name can call it
            // at once.
            PrivateBus::check(sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0));
        } catch (...) {
            sd_bus_flush_close_unref(bus_);
            throw;
        }
        serving_ = std::thread([this] {
            while (!stop_) {
                {
                    std::lock_guard lock(mutex_);
                    // Above 0 means sd-bus made progress and may have more to do, so the loop
                    // drains what is pending before it gives up the lock.
                    while (sd_bus_process(bus_, nullptr) > 0) {
                    }
                }
                sd_bus_wait(bus_, 20'000);
            }
        });
    }
    explicit FakeNotificationServer(const PrivateBus& bus)
        : FakeNotificationServer(bus, Options{}) {}

    // The thread must end before the messages and the bus it uses are released. Closing the
    // connection also gives up the name, which lets a later server on the same bus take it.
    ~FakeNotificationServer() {
        stop_ = true;
        serving_.join();
        for (auto* message : unanswered_)
            sd_bus_message_unref(message);
        sd_bus_flush_close_unref(bus_);
    }

    std::vector<Notification> notifications() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::vector<std::uint32_t> closeCalls() {
        std::lock_guard lock(mutex_);
        return closeCalls_;
    }
    // Ids in ascending order, as the map keeps them, not in order of arrival.
    std::vector<std::uint32_t> shown() {
        std::lock_guard lock(mutex_);
        std::vector<std::uint32_t> ids;
        for (const auto& [id, notification] : shown_)
            ids.push_back(id);
        return ids;
    }
    // Waits for the `count`th Notify and answers it.
    std::optional<Notification> waitForNotification(std::size_t count) {
        std::optional<Notification> found;
        // The lock is taken anew for each try; holding it across the wait would keep the serving
        // thread from recording anything. `count` starts at 1 and covers all calls since the
        // server began, refused and unanswered ones too: 2 gives received_[1]. After waitUntil's
        // default of 10 seconds the result is empty.
        PrivateBus::waitUntil([&] {
            std::lock_guard lock(mutex_);
            if (received_.size() >= count)
                found = received_[count - 1];
            return found.has_value();
        });
        return found;
    }

    // The user clicks an action (ActionInvoked), and the banner closes as servers close it after one.
    void invoke(std::uint32_t id, const std::string& key, bool thenClose = true) {
        std::lock_guard lock(mutex_);
        PrivateBus::check(sd_bus_emit_signal(bus_, "/org/freedesktop/Notifications",
                                             "org.freedesktop.Notifications", "ActionInvoked", "us", id,
                                             key.c_str()));
        // Comes after ActionInvoked, so the client learns of the action while it still knows the
        // banner. Both signals leave with the one flush below.
        if (thenClose)
            closeLocked(id, 2);
        sd_bus_flush(bus_);
    }
    // The banner closes: 1 expired, 2 dismissed by the user, 3 closed by a call.
    void close(std::uint32_t id, std::uint32_t reason) {
        std::lock_guard lock(mutex_);
        closeLocked(id, reason);
        sd_bus_flush(bus_);
    }

private:
    // The caller holds mutex_. An id that is not shown is no error here: the erase does nothing
    // and the signal still goes out. Flushing is left to the caller or to the serving loop.
    void closeLocked(std::uint32_t id, std::uint32_t reason) {
        shown_.erase(id);
        PrivateBus::check(sd_bus_emit_signal(bus_, "/org/freedesktop/Notifications",
                                             "org.freedesktop.Notifications", "NotificationClosed", "uu", id,
                                             reason));
    }

    // Reads the arguments strictly in the order of the signature "susssasa{sv}i", in four steps:
    // susss, as, a{sv}, i. Each step must use up its part, or the next one reads from the wrong
    // place.
    static int onNotify(sd_bus_message* message, void* data, sd_bus_error* error) {
        auto* self = static_cast<FakeNotificationServer*>(data);
        Notification notification;
        const char *appName, *icon, *summary, *body;
        int result =
            sd_bus_message_read(message, "susss", &appName, &notification.replacesId, &icon, &summary, &body);
        if (result < 0)
            return result;
        notification.appName = appName;
        notification.summary = summary;
        notification.body = body;
        char** actions = nullptr;
        if ((result = sd_bus_message_read_strv(message, &actions)) < 0)
            return result;
        // The array and its strings are allocated for the caller, so each string is freed once
        // copied and the array after the loop. The null check covers an empty list.
        for (char** action = actions; action && *action; ++action) {
            notification.actions.emplace_back(*action);
            free(*action);
        }
        free(static_cast<void*>(actions));
        if ((result = sd_bus_message_enter_container(message, 'a', "{sv}")) < 0)
            return result;
        while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(message, "s", &key);
            const char* type = nullptr;
            // For a variant this gives the type of what is inside, which the read must name: an
            // urgency sent as byte 2 has type "y" and is stored as "2".
            sd_bus_message_peek_type(message, nullptr, &type);
            std::string value;
            if (std::string(type) == "y") {
                std::uint8_t byte = 0;
                sd_bus_message_read(message, "v", "y", &byte);
                value = std::to_string(byte);
            } else if (std::string(type) == "b") {
                int flag = 0;
                sd_bus_message_read(message, "v", "b", &flag);
                value = std::to_string(flag);
            } else if (std::string(type) == "s") {
                const char* text = nullptr;
                sd_bus_message_read(message, "v", "s", &text);
                value = text;
            } else {
                // Steps over a value of another type so that the entry can be left properly. The
                // hint is still recorded, with an empty value.
                sd_bus_message_skip(message, "v");
            }
            notification.hints[key] = value;
            sd_bus_message_exit_container(message);
        }
        sd_bus_message_exit_container(message);
        sd_bus_message_read(message, "i", &notification.expireTimeout);

        // Recorded before the options are looked at, so a test can also wait for a Notify that is
        // then refused or ignored.
        self->received_.push_back(notification);
        if (self->options_.silent) {
            // Returning 1 without a reply tells sd-bus the call is handled, so it sends none. The
            // reference keeps the message until the destructor.
            self->unanswered_.push_back(sd_bus_message_ref(message));
            return 1;
        }
        if (self->options_.notifyError)
            return sd_bus_error_set(error, self->options_.notifyError->c_str(), "refused by the test");
        // A first Notify gets 1. One that replaces 1 while it is shown gets 1 again and uses up no
        // number; if 1 has closed by then, it gets 2.
        std::uint32_t id = notification.replacesId != 0 && self->shown_.contains(notification.replacesId)
                               ? notification.replacesId
                               : self->nextId_++;
        self->received_.back().id = id;
        self->shown_[id] = notification;
        return sd_bus_reply_method_return(message, "u", id);
    }

    static int onClose(sd_bus_message* message, void* data, sd_bus_error*) {
        auto* self = static_cast<FakeNotificationServer*>(data);
        std::uint32_t id = 0;
        int result = sd_bus_message_read(message, "u", &id);
        if (result < 0)
            return result;
        self->closeCalls_.push_back(id);
        // A call for a banner that is not shown is recorded and gets its empty reply, but no
        // signal. For a shown one, NotificationClosed is queued ahead of the reply.
        if (self->shown_.contains(id))
            self->closeLocked(id, 3);
        return sd_bus_reply_method_return(message, "");
    }

    static int onCapabilities(sd_bus_message* message, void* data, sd_bus_error*) {
        auto* self = static_cast<FakeNotificationServer*>(data);
        // The number after "as" is the count of strings that follow and must match them.
        if (self->options_.bodyMarkup)
            return sd_bus_reply_method_return(message, "as", 2, "actions", "body-markup");
        return sd_bus_reply_method_return(message, "as", 1, "actions");
    }

    static int onServerInformation(sd_bus_message* message, void*, sd_bus_error*) {
        return sd_bus_reply_method_return(message, "ssss", "test-notifications", "Velnor tests", "1.0",
                                          "1.2");
    }

    // The signatures must agree with what the handlers read and reply; sd-bus turns away a call
    // whose arguments have another signature before the handler runs.
    static constexpr sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", onNotify, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("CloseNotification", "u", "", onClose, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetCapabilities", "", "as", onCapabilities, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetServerInformation", "", "ssss", onServerInformation, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("NotificationClosed", "uu", 0),
        SD_BUS_SIGNAL("ActionInvoked", "us", 0),
        SD_BUS_VTABLE_END,
    };

    Options options_;
    sd_bus* bus_ = nullptr;
    std::mutex mutex_; // the bus and everything below
    std::vector<Notification> received_;
    std::vector<std::uint32_t> closeCalls_;
    std::map<std::uint32_t, Notification> shown_;
    std::vector<sd_bus_message*> unanswered_;
    // Starts at 1 because 0 in replacesId means that nothing is replaced.
    std::uint32_t nextId_ = 1;
    std::atomic<bool> stop_{false};
    std::thread serving_;
};

} // namespace velnor
