/*
 * Turns key grabs on the root window into hot key presses handed to a handler on the main
 * executor. registerHotKey() translates the key on the caller's thread, then has the connection's
 * thread place one grab per lock state and record it. A press that matches a record goes from
 * onEvent() through the executor to the handler installed at that moment. Jobs and posted presses
 * share ownership of Shared, so they still find their data when they run after the object is gone.
 * Since jobs run in the order posted, registrations and removals do too.
 */
#include "Platform/Host/X11GlobalHotKeys.hpp"

#include "Platform/Host/X11Connection.hpp"
#include "Platform/Host/X11Keymap.hpp"
#include "Support/Executor.hpp"

// The XKB header names a field `explicit`, a keyword in C++.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <vector>

namespace velnor {

namespace {

constexpr std::uint8_t kBadAccess = 10;
constexpr Duration kRequestTimeout = std::chrono::seconds(2);

} // namespace

// What the connection's thread and the main executor share. The grabs and the keyboard are touched
// on the connection's thread only; the handler under the mutex.
struct X11GlobalHotKeys::Shared {
    // A plain pointer: the executor must outlive the presses posted to it.
    Executor* main = nullptr;
    std::mutex mutex;
    // Shared, so that a handler replaced or removed during its own call lives until the call
    // returns.
    std::shared_ptr<PressHandler> handler;
    std::atomic<HotKeyRef> nextRef{1};

    X11Keymap keyboard;
    std::map<HotKeyRef, Grab> grabs;
    // Keycodes whose press was reported and whose release has not come yet.
    std::set<std::uint8_t> held;

    // Returns once the server has let go: another client's grab sent after this is not refused.
    void ungrab(xcb_connection_t* c, xcb_window_t root, const Grab& grab) const {
        for (const auto mask : keyboard.lockVariants(grab.modifiers))
            xcb_ungrab_key(c, grab.keycode, root, mask);
        // The focus itself is not used. The server handles requests in order, so this reply proves
        // that the ungrabs before it are done, and waiting for it also sends them out.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }

    void onEvent(const xcb_generic_event_t& event, const std::shared_ptr<Shared>& self) {
        // The top bit only marks an event sent by a client: 0x82 reads as 2, XCB_KEY_PRESS.
        const auto type = event.response_type & 0x7F;
        if (type == XCB_KEY_RELEASE) {
            // Goes by the keycode alone, since the modifiers may have been let go before the key.
            held.erase(reinterpret_cast<const xcb_key_release_event_t&>(event).detail);
            return;
        }
        if (type != XCB_KEY_PRESS)
            return;
        const auto& press = reinterpret_cast<const xcb_key_press_event_t&>(event);
        // The low 8 bits of the state are modifiers, the higher ones mouse buttons. Control (0x04)
        // with Caps Lock (0x02) and the first button (0x100) gives 0x106, then 0x06, then 0x04,
        // which equals a grab of Control alone.
        const std::uint16_t ignored = XCB_MOD_MASK_LOCK | keyboard.numLock;
        const std::uint16_t state = press.state & 0xFF & ~ignored;
        for (const auto& [ref, grab] : grabs) {
            if (grab.keycode != press.detail || grab.modifiers != state)
                continue;
            // A key held down repeats its press without a release in between.
            if (!held.insert(press.detail).second)
                return;
            main->post([self, id = grab.id] {
                std::shared_ptr<PressHandler> handler;
                {
                    // The handler is looked up when the task runs, so one removed before then is
                    // not called. It is called after the mutex is released and may itself install
                    // or remove a handler.
                    std::lock_guard lock(self->mutex);
                    handler = self->handler;
                }
                if (handler)
                    (*handler)(Press{id});
            });
            return;
        }
    }
};

X11GlobalHotKeys::X11GlobalHotKeys(std::shared_ptr<X11Connection> connection, Executor& main)
    : connection_(std::move(connection))
    , shared_(std::make_shared<Shared>()) {
    shared_->main = &main;
    events_ = connection_->observeEvents(
        [shared = shared_](const xcb_generic_event_t& event) { shared->onEvent(event, shared); });
    // Not waited for: this job is queued ahead of any registration, so the keymap is loaded by the
    // time one looks up its key.
    connection_->post([shared = shared_](xcb_connection_t* c) {
        if (!c)
            return;
        // Without this a held key would report a release and a press for every repeat.
        auto* xkb = xcb_xkb_use_extension_reply(
            c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr);
        // With this flag a held key sends press, press, release, and onEvent() can drop the
        // repeats by means of `held`.
        if (xkb && xkb->supported) {
            std::free(xcb_xkb_per_client_flags_reply(
                c,
                xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD,
                                         XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                                         XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0),
                nullptr));
        }
        std::free(xkb);
        shared->keyboard.load(c);
    });
}

X11GlobalHotKeys::~X11GlobalHotKeys() {
    events_.reset();
    // Waits at most two seconds. After a time-out the job still runs if the server answers, on its
    // own share of the state.
    connection_->call<bool>(
        [shared = shared_, root = connection_->root()](xcb_connection_t* c) {
            for (const auto& [ref, grab] : shared->grabs)
                shared->ungrab(c, root, grab);
            shared->grabs.clear();
            return true;
        },
        kRequestTimeout);
}

std::int32_t X11GlobalHotKeys::installHandler(PressHandler handler) {
    std::lock_guard lock(shared_->mutex);
    shared_->handler = std::make_shared<PressHandler>(std::move(handler));
    return HotKeyStatus::noErr;
}

void X11GlobalHotKeys::removeHandler() {
    std::lock_guard lock(shared_->mutex);
    shared_->handler.reset();
}

GlobalHotKeys::Registration X11GlobalHotKeys::registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers,
                                                             HotKeyID id) {
    const auto symbol = x11KeySymForKeyCode(keyCode);
    if (!symbol)
        return {HotKeyStatus::eventHotKeyInvalidErr, std::nullopt};
    // Chosen before the job runs, so that a registration that times out can still be undone by its
    // number.
    const HotKeyRef ref = shared_->nextRef.fetch_add(1);
    auto status = connection_->call<std::int32_t>(
        [shared = shared_, root = connection_->root(), symbol = *symbol, modifiers, id,
         ref](xcb_connection_t* c) -> std::int32_t {
            auto& keyboard = shared->keyboard;
            // The constructor's job normally did this; it is tried again if the keymap is still
            // not loaded.
            if (!keyboard.loaded)
                keyboard.load(c);
            const auto keycode = keyboard.keycodeFor(symbol);
            if (!keycode)
                return HotKeyStatus::eventHotKeyInvalidErr;
            const Grab grab{.keycode = *keycode, .modifiers = keyboard.masks(modifiers), .id = id};
            // The server accepts a second grab of the same combination from the same client, so
            // our own duplicates have to be found here.
            for (const auto& [other, held] : shared->grabs)
                if (held.keycode == grab.keycode && held.modifiers == grab.modifiers)
                    return HotKeyStatus::eventHotKeyExistsErr;
            // The grabs are sent together and checked afterwards, which spares a wait per mask.
            std::vector<xcb_void_cookie_t> cookies;
            for (const auto mask : keyboard.lockVariants(grab.modifiers))
                cookies.push_back(xcb_grab_key_checked(c, 1, root, mask, grab.keycode, XCB_GRAB_MODE_ASYNC,
                                                       XCB_GRAB_MODE_ASYNC));
            std::int32_t status = HotKeyStatus::noErr;
            // The first error decides the status, but the loop goes on so that each error is
            // fetched and freed.
            for (const auto cookie : cookies) {
                if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
                    if (status == HotKeyStatus::noErr)
                        status = error->error_code == kBadAccess ? HotKeyStatus::eventHotKeyExistsErr
                                                                 : HotKeyStatus::eventHotKeyInvalidErr;
                    std::free(error);
                }
            }
            // On a broken connection xcb_request_check() returns no error, which would otherwise
            // read as success.
            if (xcb_connection_has_error(c))
                return HotKeyStatus::unimpErr;
            if (status != HotKeyStatus::noErr) {
                // Our grabs of the other lock states would catch the combination only half the time.
                shared->ungrab(c, root, grab);
                return status;
            }
            shared->grabs.emplace(ref, grab);
            return HotKeyStatus::noErr;
        },
        kRequestTimeout);
    if (!status) {
        if (connection_->isAlive()) {
            // The grab may still happen once the server answers; this undoes it then.
            unregisterHotKey(ref);
            log_.error("the X server did not answer a key grab in time");
        }
        return {HotKeyStatus::unimpErr, std::nullopt};
    }
    if (*status != HotKeyStatus::noErr)
        return {*status, std::nullopt};
    return {HotKeyStatus::noErr, ref};
}

void X11GlobalHotKeys::unregisterHotKey(HotKeyRef ref) {
    // Does not wait. Queued behind the registration it undoes, it finds that grab if it was made;
    // an unknown number is ignored. With a null connection only the record goes, as the server
    // drops a lost client's grabs itself.
    connection_->post([shared = shared_, root = connection_->root(), ref](xcb_connection_t* c) {
        const auto it = shared->grabs.find(ref);
        if (it == shared->grabs.end())
            return;
        if (c)
            shared->ungrab(c, root, it->second);
        shared->grabs.erase(it);
    });
}

} // namespace velnor
