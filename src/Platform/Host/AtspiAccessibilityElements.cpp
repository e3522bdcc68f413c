#include "Platform/Host/AtspiAccessibilityElements.hpp"

#include "Platform/Host/X11ActiveWindow.hpp"
#include "Platform/Host/X11Connection.hpp"
#include "Support/IcuText.hpp"

#include <algorithm>
#include <atomic>
#include <atspi/atspi.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <systemd/sd-bus.h>
#include <thread>

namespace velnor {

namespace {

// The platform's default messaging time-out.
constexpr double kDefaultTimeout = 6.0;
// How long a caller waits beyond its time-out, so that libatspi's own time-out answers first.
constexpr auto kSlack = std::chrono::milliseconds(250);
// The focus search gives up on trees larger or deeper than any real window's.
constexpr int kMaxSearchedElements = 2000;
constexpr int kMaxDepth = 64;

// How often a process without an accessibility bus looks for one again.
constexpr auto kRetryInterval = std::chrono::seconds(5);

// Whether an accessibility bus answers where libatspi will look for it: the address in the
// environment, else the one the session bus's launcher gives (starting it where the session can).
// libatspi ends the process when it finds none, so it is asked only once this holds.
bool accessibilityBusAnswers() {
    std::string address;
    if (const char* given = std::getenv("AT_SPI_BUS_ADDRESS"); given && *given) {
        address = given;
    } else {
        sd_bus* session = nullptr;
        if (sd_bus_open_user(&session) < 0)
            return false;
        sd_bus_set_method_call_timeout(session, 2'000'000);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const char* text = nullptr;
        if (sd_bus_call_method(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", &error,
                               &reply, "") >= 0 &&
            sd_bus_message_read(reply, "s", &text) >= 0 && text)
            address = text;
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        sd_bus_flush_close_unref(session);
    }
    if (address.empty())
        return false;
    sd_bus* bus = nullptr;
    bool answers = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address.c_str()) >= 0 &&
                   sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0;
    sd_bus_flush_close_unref(bus);
    return answers;
}

// A failed call: the application did not answer (in time), or its answer made no sense.
struct CallFailed {
    int status = AXStatus::cannotComplete;
};

void check(GError* error) {
    if (error) {
        g_error_free(error);
        throw CallFailed{};
    }
}

// A string or block libatspi hands over (transfer full): freed with g_free.
struct GFree {
    void operator()(gpointer block) const noexcept { g_free(block); }
};
template <class T> using GOwned = std::unique_ptr<T, GFree>;

template <class T> struct GObjectRef {
    T* object = nullptr;
    explicit GObjectRef(T* owned = nullptr)
        : object(owned) {}
    GObjectRef(GObjectRef&& other) noexcept
        : object(other.release()) {}
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    ~GObjectRef() {
        if (object)
            g_object_unref(object);
    }
    T* get() const { return object; }
    T* release() { return std::exchange(object, nullptr); }
    explicit operator bool() const { return object != nullptr; }
};

} // namespace

// libatspi's thread. libatspi keeps one connection for the whole process and cannot be set up twice,
// so the loop is the process's and lives as long as the process.
struct AtspiAccessibilityElements::Loop {
    static Loop& shared() {
        static Loop* loop = new Loop; // never ended: other threads may still post to it at exit
        return *loop;
    }

    // Runs `work` on the loop thread and answers its result, or none when it did not come within
    // `timeout`; `work` then still runs later unless it had not started.
    template <class T> std::optional<T> call(double timeoutSeconds, std::function<T()> work) {
        struct Slot {
            std::mutex mutex;
            std::condition_variable done;
            std::optional<T> value;
            bool finished = false;
            std::atomic<bool> abandoned{false};
        };
        auto slot = std::make_shared<Slot>();
        const int milliseconds = static_cast<int>(timeoutSeconds * 1000);
        post([this, slot, work = std::move(work), milliseconds] {
            if (slot->abandoned)
                return;
            connectIfDue();
            atspi_set_timeout(std::max(milliseconds, 1), std::max(milliseconds, 1));
            T value = work();
            std::lock_guard lock(slot->mutex);
            slot->value = std::move(value);
            slot->finished = true;
            slot->done.notify_all();
        });
        std::unique_lock lock(slot->mutex);
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::duration<double>(timeoutSeconds)) +
                          kSlack;
        if (!slot->done.wait_for(lock, wait, [&] { return slot->finished; })) {
            slot->abandoned = true;
            return std::nullopt;
        }
        return std::move(slot->value);
    }

    // GLib hands the job to the loop thread under a lock of its own, which ThreadSanitizer cannot see:
    // the release and acquire on `published` state the order that lock gives.
    struct Job {
        std::function<void()> work;
        std::atomic<bool> published{false};
    };
    void post(std::function<void()> work) {
        auto* heap = new Job{std::move(work)};
        heap->published.store(true, std::memory_order_release);
        g_main_context_invoke_full(
            context, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                Job& job = *static_cast<Job*>(data);
                if (job.published.load(std::memory_order_acquire))
                    job.work();
                return G_SOURCE_REMOVE;
            },
            heap, [](gpointer data) { delete static_cast<Job*>(data); });
    }

    // Whether libatspi reached the accessibility bus; set on the loop thread before any job runs.
    bool available = false;

private:
    Loop()
        : context(g_main_context_new()) {
        std::thread([this] { run(); }).detach();
    }

    void run() {
        g_main_context_push_thread_default(context);
        connectIfDue();
        GMainLoop* loop = g_main_loop_new(context, FALSE);
        g_main_loop_run(loop);
    }

    void connectIfDue() {
        const auto now = std::chrono::steady_clock::now();
        if (available || (lastTry && now - *lastTry < kRetryInterval))
            return;
        lastTry = now;
        if (!accessibilityBusAnswers())
            return;
        // Before libatspi sets up its connection, so that it never lands on the default context
        // another library's loop may be running (this call also connects).
        atspi_set_main_context(context);
        const int status = atspi_init();
        available = status == 0 || status == 1;
    }

    GMainContext* context;
    std::optional<std::chrono::steady_clock::time_point> lastTry;
};

struct AtspiAccessibilityElements::Node final : AXElement::Node {
    // The system-wide element.
    Node() = default;
    // Takes over the reference to `accessible`.
    explicit Node(AtspiAccessible* owned)
        : accessible(owned) {
        const auto* object = ATSPI_OBJECT(owned);
        if (object->app && object->app->bus_name)
            busName = object->app->bus_name;
        if (object->path)
            path = object->path;
    }
    ~Node() override {
        if (accessible)
            Loop::shared().post([accessible = accessible] { g_object_unref(accessible); });
    }

    AtspiAccessible* accessible = nullptr; // touched on the loop thread only
    std::string busName;
    std::string path;
    mutable std::atomic<double> timeout{kDefaultTimeout};
};

namespace {

using Node = AtspiAccessibilityElements::Node;

AXElement wrap(AtspiAccessible* owned) {
    return AXElement(std::make_shared<const Node>(owned));
}

// The element's states; libatspi answers none when the application did not answer.
GObjectRef<AtspiStateSet> statesOf(AtspiAccessible* accessible) {
    GObjectRef<AtspiStateSet> states(atspi_accessible_get_state_set(accessible));
    if (!states)
        throw CallFailed{};
    return states;
}

bool hasState(AtspiAccessible* accessible, AtspiStateType state) {
    const auto states = statesOf(accessible);
    if (atspi_state_set_contains(states.get(), ATSPI_STATE_DEFUNCT))
        throw CallFailed{AXStatus::invalidElement};
    return atspi_state_set_contains(states.get(), state);
}

AtspiRole roleOf(AtspiAccessible* accessible) {
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(accessible, &error);
    check(error);
    return role;
}

int childCount(AtspiAccessible* accessible) {
    GError* error = nullptr;
    const int count = atspi_accessible_get_child_count(accessible, &error);
    check(error);
    return count;
}

AtspiAccessible* childAt(AtspiAccessible* accessible, int index) {
    GError* error = nullptr;
    AtspiAccessible* child = atspi_accessible_get_child_at_index(accessible, index, &error);
    if (error && child) {
        g_object_unref(child);
        child = nullptr;
    }
    check(error);
    return child;
}

// The focused element at or below `accessible`, skipping what is not showing; a new reference.
AtspiAccessible* findFocused(AtspiAccessible* accessible, int depth, int& budget) {
    if (--budget < 0 || depth > kMaxDepth)
        return nullptr;
    const auto states = statesOf(accessible);
    if (atspi_state_set_contains(states.get(), ATSPI_STATE_DEFUNCT))
        return nullptr;
    if (depth > 0 && atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED))
        return static_cast<AtspiAccessible*>(g_object_ref(accessible));
    if (depth > 0 && !atspi_state_set_contains(states.get(), ATSPI_STATE_SHOWING))
        return nullptr;
    const int count = childCount(accessible);
    for (int i = 0; i < count && budget > 0; ++i) {
        GObjectRef<AtspiAccessible> child(childAt(accessible, i));
        if (!child)
            continue;
        if (AtspiAccessible* found = findFocused(child.get(), depth + 1, budget))
            return found;
    }
    return nullptr;
}

AXRead focusedElement(std::optional<std::int32_t> frontmost) {
    GObjectRef<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop)
        return {AXStatus::apiDisabled, {}};
    const int count = childCount(desktop.get());
    int budget = kMaxSearchedElements;
    for (int i = 0; i < count; ++i) {
        GObjectRef<AtspiAccessible> application(childAt(desktop.get(), i));
        if (!application)
            continue;
        if (frontmost) {
            GError* error = nullptr;
            const guint pid = atspi_accessible_get_process_id(application.get(), &error);
            if (error) {
                g_error_free(error);
                continue;
            }
            if (static_cast<std::int32_t>(pid) != *frontmost)
                continue;
        }
        if (AtspiAccessible* found = findFocused(application.get(), 0, budget))
            return {AXStatus::success, wrap(found)};
    }
    return {AXStatus::noValue, {}};
}

bool isWindowRole(AtspiRole role) {
    return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG ||
           role == ATSPI_ROLE_ALERT || role == ATSPI_ROLE_FILE_CHOOSER;
}

AXRead windowOf(AtspiAccessible* accessible) {
    GObjectRef<AtspiAccessible> current(static_cast<AtspiAccessible*>(g_object_ref(accessible)));
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        if (isWindowRole(roleOf(current.get())))
            return {AXStatus::success, wrap(current.release())};
        GError* error = nullptr;
        GObjectRef<AtspiAccessible> parent(atspi_accessible_get_parent(current.get(), &error));
        check(error);
        // Below the application: the top-level element is the window, whatever its role.
        if (!parent || roleOf(parent.get()) == ATSPI_ROLE_APPLICATION)
            return {AXStatus::success, wrap(current.release())};
        g_object_unref(current.release());
        current.object = parent.release();
    }
    return {AXStatus::noValue, {}};
}

// Whether the element's application counts text offsets and lengths in UTF-16 units: Qt's bridge
// passes its own string indices through, where the protocol (and GTK) counts characters. The two
// differ only past the Basic Multilingual Plane (emoji).
bool countsUtf16(AtspiAccessible* accessible) {
    GError* error = nullptr;
    GObjectRef<AtspiAccessible> application(atspi_accessible_get_application(accessible, &error));
    check(error);
    if (!application)
        return false;
    const GOwned<gchar> name(atspi_accessible_get_toolkit_name(application.get(), &error));
    check(error);
    return name && g_ascii_strncasecmp(name.get(), "Qt", 2) == 0;
}

// The element's whole text, with its selection (or caret) as the application counts offsets.
struct TextState {
    icu::UnicodeString text;
    std::int32_t selectionStart = 0;
    std::int32_t selectionEnd = 0;
    bool utf16Offsets = false;

    std::int64_t units(std::int32_t offset) const {
        if (utf16Offsets)
            return std::clamp<std::int64_t>(offset, 0, text.length());
        return text.moveIndex32(0, offset);
    }
    // The length of `inserted` in the application's offsets.
    std::int32_t length(const std::string& inserted) const {
        if (utf16Offsets)
            return icutext::toIcu(inserted).length();
        return static_cast<std::int32_t>(g_utf8_strlen(inserted.c_str(), -1));
    }
};

std::optional<TextState> readText(AtspiAccessible* accessible, bool withSelection) {
    GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(accessible));
    if (!text) {
        // libatspi also answers "no such interface" when the application did not say which it has;
        // a question that reports errors tells the two apart.
        roleOf(accessible);
        return std::nullopt;
    }
    GError* error = nullptr;
    const int count = atspi_text_get_character_count(text.get(), &error);
    check(error);
    // A failed read still hands over an empty string.
    const GOwned<gchar> bytes(atspi_text_get_text(text.get(), 0, std::max(count, 0), &error));
    check(error);
    const bool utf16Offsets = countsUtf16(accessible);
    TextState state{icutext::toIcu(bytes ? bytes.get() : ""), 0, 0, utf16Offsets};
    if (!withSelection)
        return state;
    const int selections = atspi_text_get_n_selections(text.get(), &error);
    check(error);
    if (selections > 0) {
        const GOwned<AtspiRange> range(atspi_text_get_selection(text.get(), 0, &error));
        check(error);
        if (range) {
            state.selectionStart = std::min(range->start_offset, range->end_offset);
            state.selectionEnd = std::max(range->start_offset, range->end_offset);
            if (state.selectionEnd > state.selectionStart)
                return state;
        }
    }
    const int caret = atspi_text_get_caret_offset(text.get(), &error);
    check(error);
    state.selectionStart = state.selectionEnd = std::max(caret, 0);
    return state;
}

bool isWritable(AtspiAccessible* accessible) {
    if (!hasState(accessible, ATSPI_STATE_EDITABLE))
        return false;
    GObjectRef<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(accessible));
    return static_cast<bool>(editable);
}

AXRead elementAttribute(AtspiAccessible* accessible, std::string_view attribute) {
    if (attribute == "AXSubrole") {
        if (roleOf(accessible) == ATSPI_ROLE_PASSWORD_TEXT)
            return {AXStatus::success, std::string("AXSecureTextField")};
        return {AXStatus::noValue, {}};
    }
    if (attribute == "AXWindow")
        return windowOf(accessible);
    if (attribute == "AXValue" || attribute == "AXNumberOfCharacters" || attribute == "AXSelectedTextRange" ||
        attribute == "AXSelectedText") {
        const bool withSelection = attribute == "AXSelectedTextRange" || attribute == "AXSelectedText";
        const std::optional<TextState> state = readText(accessible, withSelection);
        if (!state)
            return {AXStatus::attributeUnsupported, {}};
        if (attribute == "AXValue")
            return {AXStatus::success, icutext::fromIcu(state->text)};
        if (attribute == "AXNumberOfCharacters")
            return {AXStatus::success, std::int64_t{state->text.length()}};
        const std::int64_t start = state->units(state->selectionStart);
        const std::int64_t end = state->units(state->selectionEnd);
        if (attribute == "AXSelectedTextRange")
            return {AXStatus::success, AXTextRange{start, end - start}};
        return {AXStatus::success,
                icutext::fromIcu(state->text.tempSubString(static_cast<std::int32_t>(start),
                                                           static_cast<std::int32_t>(end - start)))};
    }
    return {AXStatus::attributeUnsupported, {}};
}

AXRead stringForRange(AtspiAccessible* accessible, const AXValue& parameter) {
    const auto* range = std::get_if<AXTextRange>(&parameter);
    if (!range)
        return {AXStatus::illegalArgument, {}};
    const std::optional<TextState> state = readText(accessible, false);
    if (!state)
        return {AXStatus::parameterizedAttributeUnsupported, {}};
    if (range->location < 0 || range->length < 0 || range->location + range->length > state->text.length())
        return {AXStatus::illegalArgument, {}};
    return {AXStatus::success,
            icutext::fromIcu(state->text.tempSubString(static_cast<std::int32_t>(range->location),
                                                       static_cast<std::int32_t>(range->length)))};
}

int replaceSelection(AtspiAccessible* accessible, const std::string& replacement) {
    if (!isWritable(accessible))
        return AXStatus::cannotComplete;
    GObjectRef<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(accessible));
    GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(accessible));
    const std::optional<TextState> state = readText(accessible, true);
    if (!editable || !text || !state)
        return AXStatus::cannotComplete;
    GError* error = nullptr;
    if (state->selectionEnd > state->selectionStart) {
        const gboolean deleted = atspi_editable_text_delete_text(editable.get(), state->selectionStart,
                                                                 state->selectionEnd, &error);
        check(error);
        if (!deleted)
            return AXStatus::failure;
    }
    // Qt's bridge cuts the text to this length, in its own units.
    const gint length = state->length(replacement);
    const gboolean inserted = atspi_editable_text_insert_text(editable.get(), state->selectionStart,
                                                              replacement.c_str(), length, &error);
    check(error);
    if (!inserted)
        return AXStatus::failure;
    // Where typing would leave it; a field that refuses to move its caret still holds the text.
    atspi_text_set_caret_offset(text.get(), state->selectionStart + length, &error);
    if (error)
        g_error_free(error);
    return AXStatus::success;
}

template <class T> T guarded(const std::function<T()>& work, const std::function<T(int)>& failed) {
    try {
        return work();
    } catch (const CallFailed& failure) {
        return failed(failure.status);
    }
}

} // namespace

AtspiAccessibilityElements::AtspiAccessibilityElements(std::shared_ptr<X11Connection> display)
    : display_(std::move(display))
    , systemWide_(std::make_shared<const Node>()) {
    Loop::shared(); // starts connecting now, off the caller's thread
}

AtspiAccessibilityElements::~AtspiAccessibilityElements() = default;

AXElement AtspiAccessibilityElements::systemWide() {
    return AXElement(systemWide_);
}

namespace {

const Node* nodeOf(const AXElement& element) {
    return dynamic_cast<const Node*>(element.node());
}

// Runs `work` on the loop within the element's time-out: a call that does not finish in time answers
// cannotComplete, one without an accessibility bus apiDisabled.
template <class T> T onLoop(const Node& node, std::function<T()> work, const std::function<T(int)>& failed) {
    auto answer = AtspiAccessibilityElements::Loop::shared().call<T>(
        node.timeout.load(), [work = std::move(work), failed] {
            if (!AtspiAccessibilityElements::Loop::shared().available)
                return failed(AXStatus::apiDisabled);
            return guarded<T>(work, failed);
        });
    if (!answer)
        return failed(AXStatus::cannotComplete);
    return *answer;
}

} // namespace

int AtspiAccessibilityElements::setMessagingTimeout(const AXElement& element, double seconds) {
    const Node* node = nodeOf(element);
    if (!node || seconds < 0)
        return AXStatus::illegalArgument;
    node->timeout = seconds == 0 ? kDefaultTimeout : seconds;
    return AXStatus::success;
}

AXRead AtspiAccessibilityElements::copyAttribute(const AXElement& element, std::string_view attribute) {
    const Node* node = nodeOf(element);
    if (!node)
        return {AXStatus::illegalArgument, {}};
    auto failed = [](int status) { return AXRead{status, {}}; };
    if (!node->accessible) {
        if (attribute != "AXFocusedUIElement")
            return {AXStatus::attributeUnsupported, {}};
        const std::optional<std::int32_t> frontmost = frontmostApplicationPid();
        return onLoop<AXRead>(
            *node, [frontmost] { return focusedElement(frontmost); }, failed);
    }
    return onLoop<AXRead>(
        *node,
        [accessible = node->accessible, name = std::string(attribute)] {
            return elementAttribute(accessible, name);
        },
        failed);
}

AXRead AtspiAccessibilityElements::copyParameterizedAttribute(const AXElement& element,
                                                              std::string_view attribute,
                                                              const AXValue& parameter) {
    const Node* node = nodeOf(element);
    if (!node)
        return {AXStatus::illegalArgument, {}};
    if (!node->accessible || attribute != "AXStringForRange")
        return {AXStatus::parameterizedAttributeUnsupported, {}};
    return onLoop<AXRead>(
        *node, [accessible = node->accessible, parameter] { return stringForRange(accessible, parameter); },
        [](int status) {
            return AXRead{status, {}};
        });
}

std::pair<int, bool> AtspiAccessibilityElements::isAttributeSettable(const AXElement& element,
                                                                     std::string_view attribute) {
    const Node* node = nodeOf(element);
    if (!node)
        return {AXStatus::illegalArgument, false};
    if (!node->accessible || (attribute != "AXSelectedText" && attribute != "AXValue"))
        return {AXStatus::success, false};
    return onLoop<std::pair<int, bool>>(
        *node,
        [accessible = node->accessible] {
            return std::pair<int, bool>{AXStatus::success, isWritable(accessible)};
        },
        [](int status) {
            return std::pair<int, bool>{status, false};
        });
}

int AtspiAccessibilityElements::setAttribute(const AXElement& element, std::string_view attribute,
                                             const AXValue& value) {
    const Node* node = nodeOf(element);
    if (!node)
        return AXStatus::illegalArgument;
    const auto* text = std::get_if<std::string>(&value);
    if (!node->accessible || attribute != "AXSelectedText" || !text)
        return AXStatus::attributeUnsupported;
    return onLoop<int>(
        *node,
        [accessible = node->accessible, replacement = *text] {
            return replaceSelection(accessible, replacement);
        },
        [](int status) { return status; });
}

std::pair<int, std::int32_t> AtspiAccessibilityElements::pid(const AXElement& element) {
    const Node* node = nodeOf(element);
    if (!node || !node->accessible)
        return {AXStatus::illegalArgument, 0};
    return onLoop<std::pair<int, std::int32_t>>(
        *node,
        [accessible = node->accessible] {
            GError* error = nullptr;
            const guint pid = atspi_accessible_get_process_id(accessible, &error);
            check(error);
            return std::pair<int, std::int32_t>{AXStatus::success, static_cast<std::int32_t>(pid)};
        },
        [](int status) {
            return std::pair<int, std::int32_t>{status, 0};
        });
}

std::size_t AtspiAccessibilityElements::hash(const AXElement& element) {
    const Node* node = nodeOf(element);
    if (!node || !node->accessible)
        return std::hash<const void*>{}(element.node());
    return std::hash<std::string>{}(node->busName + '\n' + node->path);
}

std::optional<std::int32_t> AtspiAccessibilityElements::frontmostApplicationPid() {
    if (!display_)
        return std::nullopt;
    auto pid = display_->call<std::optional<std::int32_t>>(
        [display = display_.get()](xcb_connection_t* c) -> std::optional<std::int32_t> {
            const auto active = X11ActiveWindow::read(*display, c);
            return active ? active->pid : std::nullopt;
        },
        std::chrono::seconds(1));
    return pid ? *pid : std::nullopt;
}

} // namespace velnor
