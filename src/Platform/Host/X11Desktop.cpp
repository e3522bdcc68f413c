/*
 * Finds which processes have windows and what those windows are titled, by reading window
 * properties in jobs on the connection's thread. Both reads take the same path: clientWindows()
 * gets the window list from the root, ask() sends the property requests for many windows at once,
 * and receive() then collects the replies in the same order, so the waits overlap instead of
 * adding up. The replies become PropertyValue copies, which cardinal(), splitClass() and
 * titleText() decode. A job returns its result by value, and the match with bundle identifiers
 * follows on the caller's thread.
 */
#include "Platform/Host/X11Desktop.hpp"

#include "Platform/Host/LinuxAppIdentity.hpp"
#include "Platform/Host/X11Connection.hpp"
#include "Support/Text.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>

namespace velnor {

namespace {

// For the property requests here this means that the window closed after it was listed.
constexpr std::uint8_t kBadWindow = 3;
// Counted in windows of 4 bytes each, so the list is read up to 262144 bytes; windows beyond that
// are left out.
constexpr std::uint32_t kMaxClientWindows = 64 * 1024;
constexpr Duration kListTimeout = std::chrono::seconds(1);

// A copy of one reply, so that XCB's buffer can be freed at once. A property that is set but empty
// is `present` with no bytes; `failed` covers other X errors and a broken connection.
struct PropertyValue {
    enum class Outcome { present, absent, windowGone, failed };
    Outcome outcome = Outcome::absent;
    xcb_atom_t type = XCB_ATOM_NONE;
    std::uint8_t format = 0;
    std::string bytes;
    bool truncated = false;
};

// Up to `maxBytes` of the property; requests go out together and are answered in order.
xcb_get_property_cookie_t ask(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                              std::size_t maxBytes) {
    // The protocol counts the length in units of 4 bytes, rounded up here: 4 bytes ask for 1 unit,
    // 1024 for 256, and 5 would ask for 2.
    return xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                            static_cast<std::uint32_t>((maxBytes + 3) / 4));
}

// Waits for the reply to this one cookie. Each cookie is to be received once, since XCB keeps a
// reply until it is fetched.
PropertyValue receive(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
    PropertyValue value;
    xcb_generic_error_t* error = nullptr;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, &error);
    if (error) {
        value.outcome = error->error_code == kBadWindow ? PropertyValue::Outcome::windowGone
                                                        : PropertyValue::Outcome::failed;
        std::free(error);
        std::free(reply);
        return value;
    }
    if (!reply) {
        value.outcome = PropertyValue::Outcome::failed; // the connection broke
        return value;
    }
    // The server answers a property that is not set with type none and no error; the outcome then
    // stays `absent`.
    if (reply->type != XCB_ATOM_NONE) {
        value.outcome = PropertyValue::Outcome::present;
        value.type = reply->type;
        value.format = reply->format;
        const auto length = xcb_get_property_value_length(reply);
        value.bytes.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                           static_cast<std::size_t>(std::max(length, 0)));
        value.truncated = reply->bytes_after > 0;
    }
    std::free(reply);
    return value;
}

// Reads the first 32-bit number, whatever the property's type. XCB delivers such values in the
// machine's own byte order, so a plain copy is enough, and memcpy asks for no alignment of the
// string's bytes.
std::optional<std::uint32_t> cardinal(const PropertyValue& value) {
    if (value.outcome != PropertyValue::Outcome::present || value.format != 32 || value.bytes.size() < 4)
        return std::nullopt;
    std::uint32_t number = 0;
    std::memcpy(&number, value.bytes.data(), sizeof number);
    return number;
}

// Empty when the root has no such list or it could not be read. It uses the atom cache, so it
// belongs on the connection's thread.
std::vector<xcb_window_t> clientWindows(X11Connection& x, xcb_connection_t* c) {
    const auto list = receive(c, ask(c, x.root(), x.atom(c, "_NET_CLIENT_LIST"), kMaxClientWindows * 4));
    std::vector<xcb_window_t> windows;
    if (list.outcome != PropertyValue::Outcome::present || list.format != 32)
        return windows;
    windows.resize(list.bytes.size() / 4);
    if (!windows.empty())
        std::memcpy(windows.data(), list.bytes.data(), windows.size() * 4);
    return windows;
}

// A text cut at the size limit may end inside a character: that part goes, rather than showing as
// a replacement character.
std::string_view withoutCutCharacter(std::string_view bytes) {
    // Counts the trailing bytes of the form 10xxxxxx, at most three, as no UTF-8 character has
    // more. For 61 E2 82 the count is 1 and the lead E2 announces 3 bytes; 3 is more than the 2
    // there, so both go and 61 stays. With E2 82 AC the count is 2, the character is whole and
    // nothing is cut.
    std::size_t continuation = 0;
    while (continuation < 3 && continuation < bytes.size() &&
           (static_cast<unsigned char>(bytes[bytes.size() - 1 - continuation]) & 0xC0) == 0x80)
        ++continuation;
    // An empty text, or one of continuation bytes alone, has no lead byte, and the index below
    // would wrap around.
    if (continuation == bytes.size())
        return bytes;
    const auto lead = static_cast<unsigned char>(bytes[bytes.size() - 1 - continuation]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (length > continuation + 1)
        bytes.remove_suffix(continuation + 1);
    return bytes;
}

std::string latin1ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // A Latin-1 byte is its own code point: E9 becomes U+00E9, written C3 A9. The cast keeps bytes
    // from 80 up from turning negative where char is signed.
    for (const char byte : bytes)
        text::appendUtf8(out, static_cast<unsigned char>(byte));
    return out;
}

// The window's title as UTF-8 text: _NET_WM_NAME is UTF-8 by definition, WM_NAME is Latin-1 unless
// its type says UTF-8. Ill-formed sequences become replacement characters.
std::string titleText(const PropertyValue& value, xcb_atom_t utf8String) {
    if (value.format != 8)
        return {};
    std::string_view bytes = value.bytes;
    // The type decides for both properties. Latin-1 needs no care at the cut, as each byte is a
    // whole character.
    if (value.type != utf8String)
        return latin1ToUtf8(bytes);
    if (value.truncated)
        bytes = withoutCutCharacter(bytes);
    return text::sanitizeUtf8(bytes);
}

struct ClassedWindow {
    std::int32_t pid = 0;
    std::string instance;
    std::string windowClass;
};

// WM_CLASS holds two texts, each ended by a zero byte: the instance name and the class name.
void splitClass(const PropertyValue& value, ClassedWindow& window) {
    if (value.outcome != PropertyValue::Outcome::present || value.format != 8)
        return;
    // For "term\0Terminal\0" the first zero is at 4, so the instance is "term" and the class, read
    // from 5 to the next zero, is "Terminal". Without a zero the whole text is the instance and
    // the class stays empty.
    const std::string_view bytes = value.bytes;
    const auto end = bytes.find('\0');
    window.instance = std::string(bytes.substr(0, end));
    if (end != std::string_view::npos) {
        auto rest = bytes.substr(end + 1);
        window.windowClass = std::string(rest.substr(0, rest.find('\0')));
    }
}

} // namespace

X11Desktop::X11Desktop(std::shared_ptr<X11Connection> connection)
    : connection_(std::move(connection)) {}

std::vector<RunningAppLike> X11Desktop::runningApps() const {
    const auto windows = connection_->call<std::vector<ClassedWindow>>(
        [connection = connection_.get()](xcb_connection_t* c) {
            auto& x = *connection;
            const auto clients = clientWindows(x, c);
            const xcb_atom_t pidAtom = x.atom(c, "_NET_WM_PID");
            std::vector<std::pair<xcb_get_property_cookie_t, xcb_get_property_cookie_t>> cookies;
            cookies.reserve(clients.size());
            // Two requests per window go out before the first reply is read, so the job waits for
            // about one round trip and not for one per property.
            for (const auto window : clients)
                cookies.emplace_back(ask(c, window, pidAtom, 4), ask(c, window, XCB_ATOM_WM_CLASS, 1024));
            std::vector<ClassedWindow> found;
            for (const auto& [pidCookie, classCookie] : cookies) {
                const auto pid = cardinal(receive(c, pidCookie));
                // Fetched even when the window is skipped next, or its reply would stay behind in
                // XCB.
                const auto windowClass = receive(c, classCookie);
                if (!pid || *pid == 0 || *pid > 0x7FFFFFFF)
                    continue; // no process named, or the window already closed
                ClassedWindow window{.pid = static_cast<std::int32_t>(*pid)};
                splitClass(windowClass, window);
                found.push_back(std::move(window));
            }
            // A break halfway makes the remaining windows look as if they had no process; a
            // partial list is dropped whole.
            if (xcb_connection_has_error(c))
                found.clear();
            return found;
        },
        kListTimeout);
    std::vector<RunningAppLike> apps;
    if (!windows)
        return apps;
    // The first listed window of a process stands for it; its later windows are not looked at.
    std::set<std::int32_t> seen;
    for (const auto& window : *windows) {
        if (!seen.insert(window.pid).second)
            continue;
        // The class is tried first, then the instance, and the executable is looked up only when
        // neither is known. An unknown application is still listed, without an identifier.
        auto bundleID = bundleIDForLinuxName(window.windowClass);
        if (!bundleID)
            bundleID = bundleIDForLinuxName(window.instance);
        if (!bundleID)
            if (const auto executable = executableName(window.pid))
                bundleID = bundleIDForLinuxName(*executable);
        apps.push_back(
            RunningAppLike{.bundleIdentifier = std::move(bundleID), .processIdentifier = window.pid});
    }
    return apps;
}

bool X11Desktop::isProcessTrusted() const {
    return true;
}

AccessibilityWindows::WindowList X11Desktop::copyWindowTitles(std::int32_t pid, Duration timeout) {
    auto read = connection_->call<WindowList>(
        [connection = connection_.get(), pid](xcb_connection_t* c) {
            auto& x = *connection;
            const auto clients = clientWindows(x, c);
            const xcb_atom_t pidAtom = x.atom(c, "_NET_WM_PID");
            const xcb_atom_t netName = x.atom(c, "_NET_WM_NAME");
            const xcb_atom_t utf8String = x.atom(c, "UTF8_STRING");
            // The owners are read first for all windows, so that the titles, up to 64 KiB each,
            // are fetched only for windows of `pid`.
            std::vector<xcb_get_property_cookie_t> pidCookies;
            pidCookies.reserve(clients.size());
            for (const auto window : clients)
                pidCookies.push_back(ask(c, window, pidAtom, 4));
            std::vector<std::pair<xcb_get_property_cookie_t, xcb_get_property_cookie_t>> nameCookies;
            for (std::size_t i = 0; i < clients.size(); ++i) {
                const auto owner = cardinal(receive(c, pidCookies[i]));
                // Both names are asked for together, so falling back to WM_NAME costs no further
                // round trip.
                if (owner && *owner == static_cast<std::uint32_t>(pid))
                    nameCookies.emplace_back(ask(c, clients[i], netName, kMaxTitleBytes),
                                             ask(c, clients[i], XCB_ATOM_WM_NAME, kMaxTitleBytes));
            }
            WindowList list;
            for (const auto& [netCookie, nameCookie] : nameCookies) {
                const auto net = receive(c, netCookie);
                const auto plain = receive(c, nameCookie);
                using Outcome = PropertyValue::Outcome;
                if (net.outcome == Outcome::windowGone || plain.outcome == Outcome::windowGone)
                    continue; // closed while we read it
                WindowTitle title;
                // The first text that is not empty wins, even if the other read failed. A failure
                // is reported only when neither gave a text, and `noValue` when both were read but
                // absent or empty.
                if (net.outcome == Outcome::present && !net.bytes.empty())
                    title.text = titleText(net, utf8String);
                else if (plain.outcome == Outcome::present && !plain.bytes.empty())
                    title.text = titleText(plain, utf8String);
                else if (net.outcome == Outcome::failed || plain.outcome == Outcome::failed)
                    title.status = Status::failure;
                else
                    title.status = Status::noValue;
                list.windows.push_back(std::move(title));
            }
            // Reads after a break come back as `failed`, so the list is replaced by one outcome
            // for the whole call.
            if (xcb_connection_has_error(c))
                return WindowList{.status = Status::apiDisabled, .isList = false, .windows = {}};
            return list;
        },
        timeout);
    if (read)
        return std::move(*read);
    // No result means a time-out or a dead connection; only the connection's state tells them
    // apart.
    return WindowList{.status = connection_->isAlive() ? Status::cannotComplete : Status::apiDisabled,
                      .isList = false,
                      .windows = {}};
}

} // namespace velnor
