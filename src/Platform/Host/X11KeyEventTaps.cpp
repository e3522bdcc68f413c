/*
 * Reports key presses, releases and modifier changes to a callback on an attached executor, and
 * uses key grabs to keep chosen keys from the focused client. create() fills a State and connect()
 * gives it an X connection of its own, on whose thread onEvent() and onKey() then run. The tap's
 * methods change settings under State's mutex and have that thread bring the grabs in line. Key
 * and grab tracking is touched on that thread alone and needs no lock. Keys announced through
 * willPost() are matched against XTEST events, so that our own typing is marked with our process
 * id.
 */
#include "Platform/Host/X11KeyEventTaps.hpp"

#include "Platform/Host/X11Connection.hpp"
#include "Platform/Host/X11Keymap.hpp"
#include "Support/Executor.hpp"
#include "Support/SystemLog.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <unistd.h>
#include <vector>
#include <xcb/xinput.h>

namespace velnor {

namespace {

constexpr Duration kRequestTimeout = std::chrono::seconds(2);
constexpr std::uint8_t kBadAccess = 10;
// In the numbering of keyCodeForX11KeySym(), not an X keycode.
constexpr std::int64_t kEscape = 53;

} // namespace

// Key events our own poster announced, matched in order against what the XTEST device sends.
struct X11KeyEventTaps::OwnPosts {
    std::mutex mutex;
    // Keycode and direction (true for a press), in the order announced.
    std::deque<std::pair<std::uint8_t, bool>> pending;

    bool take(std::uint8_t keycode, bool press) {
        std::lock_guard lock(mutex);
        // Only the front is compared, and a mismatch leaves the queue as it was. With a press and
        // a release of 38 pending, a release of 38 that comes first is not ours; after the press
        // is taken, it is.
        if (pending.empty() || pending.front() != std::pair{keycode, press})
            return false;
        pending.pop_front();
        return true;
    }
};

// A handle on State, which jobs also share. It starts disabled and without an executor, so nothing
// is delivered before both attach() and setEnabled(true).
class X11KeyEventTaps::Tap final : public KeyEventTap {
public:
    // Everything the connection's thread shares with the tap's users; held weakly by that thread.
    struct State {
        // This field and those down to `display` are set before connect() and not changed
        // afterwards, so the thread may read them without the mutex.
        std::uint64_t mask = 0;
        Callback callback;
        std::int32_t ownPid = 0;
        std::shared_ptr<OwnPosts> own;
        std::optional<std::string> display;
        SystemLog log{"com.velnor.app", "DictationHotkey"};

        // Guards the fields from here down to `events`.
        std::mutex mutex;
        Executor* loop = nullptr;
        bool enabled = false;
        // Final: once set, attach() and setEnabled() do nothing.
        bool invalid = false;
        KeptKeys kept;
        std::shared_ptr<X11Connection> connection;
        Subscription events;

        // The connection's thread only.
        xcb_connection_t* raw = nullptr;
        xcb_window_t root = 0;
        std::uint8_t xinputOpcode = 0;
        std::uint16_t xtestDevice = 0;
        X11Keymap keymap;
        // From key code to X keycodes; several keys may carry the same code, and then all of them
        // are grabbed.
        std::map<std::int64_t, std::vector<std::uint8_t>> keycodesOf;
        std::set<std::uint8_t> down;
        // Key codes of the modifiers held, the source of the flags in each event.
        std::set<std::int64_t> modifiersDown;
        // Whether the key named by kept.key is down; it decides if the second key is grabbed.
        bool keyDown = false;
        std::set<std::uint8_t> grabbed;
        // Keycodes the server would not grant. They are not asked for again while still wanted,
        // which also keeps the log from repeating itself.
        std::set<std::uint8_t> refused;

        void loadKeymap(xcb_connection_t* c) {
            keymap.load(c);
            keycodesOf.clear();
            // The counter is an int because an 8-bit one would wrap from 255 to 0 and never end
            // the loop.
            for (int keycode = keymap.minKeycode; keycode <= 255; ++keycode)
                if (const auto code = keyCodeForX11KeySym(keymap.symbolOf(std::uint8_t(keycode))))
                    keycodesOf[*code].push_back(std::uint8_t(keycode));
        }

        // Grabs what should be kept now and lets go of the rest.
        void applyGrabs() {
            if (!raw)
                return;
            KeptKeys keys;
            bool on = false;
            {
                // The settings are copied so that the mutex is free during the waits for the
                // server below.
                std::lock_guard lock(mutex);
                keys = kept;
                on = enabled && !invalid;
            }
            std::set<std::uint8_t> wanted;
            // A negative code means no key, and a code this keyboard lacks adds nothing.
            auto want = [&](std::int64_t code) {
                if (const auto it = keycodesOf.find(code); code >= 0 && it != keycodesOf.end())
                    wanted.insert(it->second.begin(), it->second.end());
            };
            // When the tap is off nothing is wanted, so the loop below releases every grab;
            // disabling and invalidating rely on this.
            if (on) {
                want(keys.key);
                if (keyDown)
                    want(keys.secondKey);
                if (keys.escape)
                    want(kEscape);
            }
            for (auto it = grabbed.begin(); it != grabbed.end();)
                if (!wanted.contains(*it)) {
                    xcb_ungrab_key(raw, *it, root, XCB_MOD_MASK_ANY);
                    it = grabbed.erase(it);
                } else {
                    ++it;
                }
            // A key no longer wanted loses its refusal, so it gets a new try when it is wanted
            // again.
            std::erase_if(refused, [&](std::uint8_t keycode) { return !wanted.contains(keycode); });
            for (const auto keycode : wanted) {
                if (grabbed.contains(keycode) || refused.contains(keycode))
                    continue;
                // Any modifier matches, so the key is kept whatever else is held. The check waits
                // for the server's answer; no error means the grab is ours. A refusal costs only
                // the withholding, as onKey() does not ask whether a key is grabbed.
                auto* error =
                    xcb_request_check(raw, xcb_grab_key_checked(raw, 1, root, XCB_MOD_MASK_ANY, keycode,
                                                                XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
                if (!error) {
                    grabbed.insert(keycode);
                    continue;
                }
                refused.insert(keycode);
                if (error->error_code == kBadAccess)
                    log.error("another client holds key %u: its presses reach that client too",
                              unsigned(keycode));
                else
                    log.error("key grab of %u refused (X error %u)", unsigned(keycode),
                              unsigned(error->error_code));
                std::free(error);
            }
            // The ungrabs above may still sit in XCB's buffer; this sends them.
            xcb_flush(raw);
        }

        void onEvent(const xcb_generic_event_t& event) {
            const auto type = event.response_type & 0x7F;
            if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
                // One of our grabs fired: the press is kept from the focused client, and the keyboard
                // goes back at once so that the user's next keys reach it. Until the server has taken
                // it back, its events come to us as core events and not as raw ones; the press that
                // fired the grab came raw as well, and reads again as a key already down.
                const auto& key = reinterpret_cast<const xcb_key_press_event_t&>(event);
                if (type == XCB_KEY_PRESS) {
                    // A grab that fires takes the whole keyboard until the key is released; the
                    // flush makes the return take effect now and not with some later request.
                    xcb_ungrab_keyboard(raw, XCB_CURRENT_TIME);
                    xcb_flush(raw);
                }
                onKey(key.detail, type == XCB_KEY_PRESS, 0);
                return;
            }
            if (type == XCB_MAPPING_NOTIFY) {
                // The keymap comes first: applyGrabs() finds keycodes through it, and a wanted key
                // may have moved to another keycode.
                loadKeymap(raw);
                applyGrabs();
                return;
            }
            if (type != XCB_GE_GENERIC)
                return;
            const auto& generic = reinterpret_cast<const xcb_ge_generic_event_t&>(event);
            // Extensions number their generic events independently, so the type means something
            // only once the opcode is known to be XInput's.
            if (generic.extension != xinputOpcode || (generic.event_type != XCB_INPUT_RAW_KEY_PRESS &&
                                                      generic.event_type != XCB_INPUT_RAW_KEY_RELEASE))
                return;
            // Inside this block the name hides the connection member `raw`. Raw releases have the
            // same layout as presses. `sourceid` names the device behind the master keyboard,
            // which is how XTEST keys are recognised.
            const auto& raw = reinterpret_cast<const xcb_input_raw_key_press_event_t&>(event);
            onKey(std::uint8_t(raw.detail), generic.event_type == XCB_INPUT_RAW_KEY_PRESS, raw.sourceid);
        }

        void onKey(std::uint8_t keycode, bool press, std::uint16_t source) {
            // take() removes an entry, so it is asked only for events of the XTEST device; the
            // same key typed by hand leaves the queue alone. It also comes before the return for
            // unknown keys, so that announced keys without a code leave the queue as well.
            const bool ours = source == xtestDevice && own->take(keycode, press);
            const auto code = keyCodeForX11KeySym(keymap.symbolOf(keycode));
            if (!code)
                return; // no symbol, or none of ours: it passes untouched
            KeyTapEvent tapEvent{.keyCode = *code, .sourcePid = ours ? ownPid : 0};
            // Read before the set changes: a press of a key already down is a repeat.
            const bool wasDown = down.contains(keycode);
            if (press)
                down.insert(keycode);
            else
                down.erase(keycode);
            // Modifiers report flagsChanged for press and release alike. Shift down, a letter,
            // Shift up gives flagsChanged with the Shift flag, keyDown with it, and flagsChanged
            // without it.
            if (modifierKeyFlags(*code)) {
                if (press && wasDown)
                    return; // a held modifier does not repeat its change
                if (press)
                    modifiersDown.insert(*code);
                else
                    modifiersDown.erase(*code);
                tapEvent.type = KeyEventType::flagsChanged;
            } else {
                tapEvent.type = press ? KeyEventType::keyDown : KeyEventType::keyUp;
                tapEvent.autorepeat = press && wasDown;
            }
            // Runs after the set was updated, so a modifier's own event shows the new state. Only
            // codes that have flags were put in, so each lookup has a value.
            for (const auto modifier : modifiersDown)
                tapEvent.flags |= *modifierKeyFlags(modifier);

            // The combination's second key is kept only while the key is down.
            std::int64_t keptKey = -1;
            {
                // Copied in a scope of its own: applyGrabs() locks the same mutex, which must not
                // be held when it is called.
                std::lock_guard lock(mutex);
                keptKey = kept.key;
            }
            // The press adds the second key's grab and the release drops it; repeats change
            // nothing and are spared the work.
            if (*code == keptKey && !(press && wasDown)) {
                keyDown = press;
                applyGrabs();
            }
            // The filter comes last, so keys and grabs are tracked even for event types the
            // callback did not ask for.
            if (!(mask & KeyEventType::maskBit(tapEvent.type)))
                return;
            // Posting under the mutex means that once invalidate() has returned no further event
            // is posted; those already posted still run, with their own copy of the callback.
            std::lock_guard lock(mutex);
            if (enabled && !invalid && loop)
                loop->post([callback = callback, tapEvent] { callback(tapEvent); });
        }
    };

    explicit Tap(std::shared_ptr<State> state)
        : state_(std::move(state)) {}
    ~Tap() override { invalidate(); }

    // Opens the connection, checks XInput2 and XTEST, and selects the raw key events.
    static bool connect(const std::shared_ptr<State>& state) {
        auto connection = X11Connection::open(state->display);
        if (!connection)
            return false;
        const auto ready = connection->call<bool>(
            [state, root = connection->root()](xcb_connection_t* c) {
                // This block belongs to XCB and is not freed, unlike the replies below.
                const auto* xinput = xcb_get_extension_data(c, &xcb_input_id);
                if (!xinput || !xinput->present)
                    return false;
                // XInput2 requires the client to announce its version before other requests; the
                // server answers with the one it will use.
                auto* version =
                    xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr);
                const bool xi2 = version && version->major_version >= 2;
                std::free(version);
                auto* xtest = xcb_query_extension_reply(c, xcb_query_extension(c, 5, "XTEST"), nullptr);
                const bool hasXtest = xtest && xtest->present;
                std::free(xtest);
                if (!xi2 || !hasXtest)
                    return false;
                // The request expects the header directly followed by its mask words; the length 1
                // covers `bits`. Master devices alone are chosen, so that a key is not reported
                // again for the device behind them.
                struct {
                    xcb_input_event_mask_t head;
                    std::uint32_t bits;
                } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
                       XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE};
                if (auto* error =
                        xcb_request_check(c, xcb_input_xi_select_events_checked(c, root, 1, &mask.head))) {
                    std::free(error);
                    return false;
                }
                // Filled in on the connection's thread before any observer exists, so no event
                // meets a half-prepared state.
                state->raw = c;
                state->root = root;
                state->xinputOpcode = xinput->major_opcode;
                state->xtestDevice = xtestKeyboard(c);
                // After a reconnect the tracking starts afresh, since the server dropped the grabs
                // together with the old connection.
                state->down.clear();
                state->modifiersDown.clear();
                state->keyDown = false;
                state->grabbed.clear();
                state->refused.clear();
                state->loadKeymap(c);
                return true;
            },
            kRequestTimeout);
        // Covers both a missing extension and no answer in time.
        if (!ready.value_or(false))
            return false;
        // State owns both the connection and this subscription, so a strong pointer here would
        // close a cycle and keep all three alive.
        auto events =
            connection->observeEvents([weak = std::weak_ptr<State>(state)](const xcb_generic_event_t& event) {
                if (auto state = weak.lock())
                    state->onEvent(event);
            });
        std::lock_guard lock(state->mutex);
        state->connection = std::move(connection);
        state->events = std::move(events);
        return true;
    }

    void attach(Executor& loop) override {
        std::lock_guard lock(state_->mutex);
        // Kept as a plain pointer, so the executor must live until invalidate() clears it.
        if (!state_->invalid)
            state_->loop = &loop;
    }

    void setEnabled(bool enabled) override {
        std::shared_ptr<X11Connection> connection;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->invalid)
                return;
            state_->enabled = enabled;
            // Taken out of the lock because applyGrabs() waits for the connection's thread, which
            // needs the same mutex.
            connection = state_->connection;
        }
        // A lost server is noticed and replaced only when the tap is enabled; disabling opens no
        // connection.
        if (enabled && (!connection || !connection->isAlive())) {
            reconnect();
            return;
        }
        applyGrabs(connection);
    }

    bool isEnabled() const override {
        std::lock_guard lock(state_->mutex);
        // False after the server is lost, even though the wish to be enabled remains.
        return state_->enabled && state_->connection && state_->connection->isAlive();
    }

    void keep(const KeptKeys& keys) override {
        std::shared_ptr<X11Connection> connection;
        {
            std::lock_guard lock(state_->mutex);
            // Stored even without a connection, so that the next reconnect applies it. The grabs
            // follow in a posted job that is not waited for.
            state_->kept = keys;
            connection = state_->connection;
        }
        if (connection)
            connection->post([state = state_](xcb_connection_t* c) {
                if (c)
                    state->applyGrabs();
            });
    }

    void invalidate() override {
        std::shared_ptr<X11Connection> connection;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->invalid)
                return;
            state_->invalid = true;
            state_->enabled = false;
            state_->loop = nullptr;
            state_->events.reset();
            // Moved out so that this reference is dropped after the lock is released: closing a
            // connection joins its thread, which may be waiting for this mutex.
            connection = std::move(state_->connection);
        }
        applyGrabs(connection); // lets go of every grab
    }

private:
    static std::uint16_t xtestKeyboard(xcb_connection_t* c) {
        auto* reply =
            xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL), nullptr);
        if (!reply)
            return 0;
        std::uint16_t found = 0;
        // Takes the first slave keyboard with XTEST in its name; without one the result is 0.
        for (auto it = xcb_input_xi_query_device_infos_iterator(reply); it.rem > 0 && !found;
             xcb_input_xi_device_info_next(&it)) {
            // The name is not ended by a zero byte, so its length has to be passed.
            const std::string_view name(xcb_input_xi_device_info_name(it.data),
                                        xcb_input_xi_device_info_name_length(it.data));
            if (it.data->type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD &&
                name.find("XTEST") != std::string_view::npos)
                found = it.data->deviceid;
        }
        std::free(reply);
        return found;
    }

    void applyGrabs(const std::shared_ptr<X11Connection>& connection) {
        if (!connection)
            return;
        // Waits, so that a key is kept once the tap is on.
        connection->call<bool>(
            [state = state_](xcb_connection_t*) {
                state->applyGrabs();
                return true;
            },
            kRequestTimeout);
    }

    void reconnect() {
        std::shared_ptr<X11Connection> old;
        {
            std::lock_guard lock(state_->mutex);
            // The subscription points into the old connection, so it ends first.
            state_->events.reset();
            old = std::move(state_->connection);
        }
        // Dropping the last reference joins the old thread. This happens outside the mutex, which
        // that thread may want, and before connect() resets the fields it works on.
        old.reset();
        // On failure `enabled` stays true while isEnabled() answers false, and the next
        // setEnabled(true) tries again.
        if (!connect(state_))
            return;
        std::shared_ptr<X11Connection> connection;
        {
            std::lock_guard lock(state_->mutex);
            connection = state_->connection;
        }
        // Restores the grabs of the kept keys on the new connection.
        applyGrabs(connection);
    }

    std::shared_ptr<State> state_;
};

X11KeyEventTaps::X11KeyEventTaps(std::optional<std::string> display)
    : display_(std::move(display))
    , ownPosts_(std::make_shared<OwnPosts>()) {}

X11KeyEventTaps::~X11KeyEventTaps() = default;

std::int32_t X11KeyEventTaps::ownProcessId() const {
    return static_cast<std::int32_t>(::getpid());
}

// To be called before the key is sent and in sending order; an event that arrives before its
// announcement counts as the user's.
void X11KeyEventTaps::willPost(std::uint8_t keycode, bool press) {
    std::lock_guard lock(ownPosts_->mutex);
    ownPosts_->pending.emplace_back(keycode, press);
}

std::shared_ptr<KeyEventTap> X11KeyEventTaps::create(std::uint64_t eventMask, Callback callback) {
    // The settings are complete before connect(), as events may arrive as soon as it has
    // registered its observer.
    auto state = std::make_shared<Tap::State>();
    state->mask = eventMask;
    state->callback = std::move(callback);
    state->ownPid = ownProcessId();
    state->own = ownPosts_;
    state->display = display_;
    if (!Tap::connect(state))
        return nullptr;
    return std::make_shared<Tap>(std::move(state));
}

} // namespace velnor
