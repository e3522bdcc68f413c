/*
 * Runs two threads over one xcb connection. The caller's thread sends requests from own, read and
 * serverTime, while serve, on the client's own thread, is the one place that takes events, answers
 * other clients and stores what arrived. The two sides meet in the fields under mutex_: the caller
 * resets or numbers a request, sends it with the lock released, then waits for serve to record the
 * result.
 */
#pragma once

// Another X client using the clipboard, with a thread of its own answering the server: it takes the
// clipboard with a text it hands to whoever asks (as UTF8_STRING), or reads the clipboard as text the
// way an application pasting does. Small texts only (no incremental transfers).

#include "Platform/Fixtures/XServer.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <xcb/xcb.h>

namespace velnor::testing {

class ClipboardClient {
public:
    explicit ClipboardClient(const std::string& display)
        : client_(display)
        , connection_(client_.connection()) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        // Property changes must be selected for serverTime to get its event; selection events
        // reach the window without any mask.
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
        clipboard_ = client_.atom("CLIPBOARD");
        utf8_ = client_.atom("UTF8_STRING");
        targets_ = client_.atom("TARGETS");
        property_ = client_.atom("VELNOR_TEST_PASTE");
        // Used twice: as the property whose change brings the server's time, and as the type of
        // the message that ends the thread.
        wake_ = client_.atom("VELNOR_TEST_WAKE");
        // Started last, since serve reads the window and the atoms without a lock.
        thread_ = std::thread([this] { serve(); });
    }

    // The thread sleeps in xcb_wait_for_event and would not notice the flag alone. The flag is set
    // first, then a message to our own window wakes the loop, which checks it again. The join
    // comes before the members go, so the connection outlives its reader.
    ~ClipboardClient() {
        stopping_ = true;
        xcb_client_message_event_t wake{};
        wake.response_type = XCB_CLIENT_MESSAGE;
        wake.format = 32;
        wake.window = window_;
        wake.type = wake_;
        xcb_send_event(connection_, 0, window_, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&wake));
        xcb_flush(connection_);
        thread_.join();
    }
    ClipboardClient(const ClipboardClient&) = delete;
    ClipboardClient& operator=(const ClipboardClient&) = delete;

    // Takes the clipboard with `text`, as the user copying in another application, at a server time
    // later than anything the server did before the call.
    void own(std::string text) {
        // Server times count milliseconds, so two requests in a row may bring the same value. With
        // 5000 first, the loop asks again while it gets 5000 and stops at 5001.
        const xcb_timestamp_t before = serverTime();
        xcb_timestamp_t at = serverTime();
        while (at <= before)
            at = serverTime();
        {
            // Stored before the claim is sent, so a request arriving right after it already finds
            // the new text.
            std::lock_guard lock(mutex_);
            text_ = std::move(text);
            owns_ = true;
        }
        xcb_set_selection_owner(connection_, window_, clipboard_, at);
        // A round trip: once this reply is here, the server has also handled the claim sent before
        // it.
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }
    bool owns() const {
        std::lock_guard lock(mutex_);
        return owns_;
    }

    // Asks for the clipboard's text and waits for it while `pump` lets the owner (maybe this process)
    // answer; none when there is no text or no answer came.
    std::optional<std::string> read(const std::function<bool(const std::function<bool()>&)>& pumpUntil) {
        {
            // Clears the previous answer before asking; otherwise the wait could end at once with
            // old text, and a wait without an answer could return it.
            std::lock_guard lock(mutex_);
            answer_.reset();
            answered_ = false;
        }
        xcb_convert_selection(connection_, window_, clipboard_, utf8_, property_, XCB_CURRENT_TIME);
        xcb_flush(connection_);
        // No lock is held around this call, because the condition takes the mutex itself and serve
        // needs it to store the answer.
        pumpUntil([this] {
            std::lock_guard lock(mutex_);
            return answered_;
        });
        std::lock_guard lock(mutex_);
        return answer_;
    }

private:
    // The server's time now, from the event a property change on our window brings.
    xcb_timestamp_t serverTime() {
        std::unique_lock lock(mutex_);
        // Requests are numbered and events counted, so the third request waits until three events
        // were seen, even if its own comes before the wait begins.
        const int wanted = ++timeRequests_;
        lock.unlock();
        // Appending zero bytes leaves the property's content alone but still makes the server send
        // a change event with its time.
        xcb_change_property(connection_, XCB_PROP_MODE_APPEND, window_, wake_, XCB_ATOM_STRING, 8, 0,
                            nullptr);
        xcb_flush(connection_);
        lock.lock();
        timeArrived_.wait_for(lock, std::chrono::seconds(5), [&] { return timesSeen_ >= wanted; });
        return lastTime_;
    }

    void serve() {
        while (!stopping_) {
            xcb_generic_event_t* event = xcb_wait_for_event(connection_);
            if (!event)
                return;
            // The top bit marks events sent by another client with SendEvent, as selection answers
            // are; without the mask they would match no case.
            switch (event->response_type & 0x7F) {
            case XCB_SELECTION_REQUEST:
                answerRequest(*reinterpret_cast<xcb_selection_request_event_t*>(event));
                break;
            case XCB_SELECTION_CLEAR: {
                std::lock_guard lock(mutex_);
                owns_ = false;
                break;
            }
            case XCB_PROPERTY_NOTIFY: {
                const auto* change = reinterpret_cast<xcb_property_notify_event_t*>(event);
                // Pasted text arriving in property_ and its deletion raise the same event, and
                // must not count as time answers.
                if (change->atom == wake_) {
                    std::lock_guard lock(mutex_);
                    lastTime_ = change->time;
                    ++timesSeen_;
                    timeArrived_.notify_all();
                }
                break;
            }
            case XCB_SELECTION_NOTIFY:
                takeAnswer(*reinterpret_cast<xcb_selection_notify_event_t*>(event));
                break;
            default:
                break;
            }
            std::free(event);
        }
    }

    void answerRequest(const xcb_selection_request_event_t& request) {
        std::string text;
        bool owns = false;
        {
            std::lock_guard lock(mutex_);
            text = text_;
            owns = owns_;
        }
        // Older clients may name no property; the convention is then to use the target's atom as
        // the property.
        xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
        if (owns && request.target == targets_) {
            const xcb_atom_t offered[] = {targets_, utf8_};
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property,
                                XCB_ATOM_ATOM, 32, 2, offered);
        } else if (owns && request.target == utf8_) {
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property, utf8_, 8,
                                std::uint32_t(text.size()), text.data());
        } else {
            // An answer without a property is a refusal: we do not own the clipboard, or the
            // target is neither of the two offered.
            property = XCB_NONE;
        }
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = property;
        // Sent after the property is written, since the requestor reads it as soon as this
        // arrives.
        xcb_send_event(connection_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&notify));
        xcb_flush(connection_);
    }

    void takeAnswer(const xcb_selection_notify_event_t& notify) {
        std::optional<std::string> answer;
        if (notify.property != XCB_NONE) {
            // Deletes the property as it reads it. The length is in 4-byte units, so 1 << 24
            // allows 64 MiB.
            auto* reply = xcb_get_property_reply(connection_,
                                                 xcb_get_property(connection_, 1, window_, notify.property,
                                                                  XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 24),
                                                 nullptr);
            // Another type counts as no text, while an empty UTF8_STRING gives an empty string
            // rather than none.
            if (reply && reply->type == utf8_)
                answer.emplace(static_cast<const char*>(xcb_get_property_value(reply)),
                               std::size_t(xcb_get_property_value_length(reply)));
            std::free(reply);
        }
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
        answered_ = true;
    }

    XClient client_;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_atom_t clipboard_ = 0, utf8_ = 0, targets_ = 0, property_ = 0, wake_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    // Guards the text, the ownership, the answer and the time counters below; the window and atoms
    // do not change once the thread runs.
    mutable std::mutex mutex_;
    std::string text_;
    bool owns_ = false;
    std::optional<std::string> answer_;
    bool answered_ = false;
    std::condition_variable timeArrived_;
    int timeRequests_ = 0;
    int timesSeen_ = 0;
    xcb_timestamp_t lastTime_ = 0;
};

} // namespace velnor::testing
