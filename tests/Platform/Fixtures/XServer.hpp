#pragma once

// A private X server (Xvfb) on a display number it picks itself, and a client of it that stages a
// desktop as a window manager would show it: client windows with their process, class and titles,
// listed in the root window's _NET_CLIENT_LIST, plus key grabs and XTest key presses of "another
// application". Started by the test, ended by its process id. A missing Xvfb is a failure, never a
// skip: ./dev setup installs it.

#include "Platform/Fixtures/ChildProcess.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>
// The XKB header names a field `explicit`, a keyword in C++.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <string>
#include <vector>

namespace velnor {

class XServer {
public:
    XServer() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velnor-x-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
    }
    ~XServer() {
        endProcess(pid_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // Starts the server and waits (up to 10 s) until it names its display.
    bool start() {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        pid_ = spawnProcess({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0",
                             "320x240x24", "-noreset"},
                            {"PATH=/usr/bin:/bin", "HOME=" + dir_.string()}, dir_ / "xvfb.log");
        close(fds[1]);
        if (pid_ <= 0) {
            close(fds[0]);
            ADD_FAILURE() << "cannot start Xvfb (./dev setup installs it)";
            return false;
        }
        std::string number;
        pollfd wait{fds[0], POLLIN, 0};
        while (poll(&wait, 1, 10000) > 0) {
            char c = 0;
            if (read(fds[0], &c, 1) != 1 || c == '\n')
                break;
            number += c;
        }
        close(fds[0]);
        if (number.empty()) {
            ADD_FAILURE() << "Xvfb names no display: " << log();
            return false;
        }
        display_ = ":" + number;
        return true;
    }

    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }
    // The server stops answering (and answers again).
    void pause() const { ::kill(pid_, SIGSTOP); }
    void resume() const { ::kill(pid_, SIGCONT); }
    // The server goes away at once, as when the session ends.
    void kill() { endProcess(pid_); }

    std::string log() const {
        std::ifstream in(dir_ / "xvfb.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::filesystem::path dir_;
    std::string display_;
    pid_t pid_ = -1;
};

// Another X client: the applications whose windows the tests show, and the window manager's list.
class XClient {
public:
    struct Window {
        std::optional<std::uint32_t> pid; // _NET_WM_PID
        std::string instance;             // WM_CLASS
        std::string windowClass;
        std::optional<std::string> netName; // _NET_WM_NAME (UTF-8)
        std::optional<std::string> name;    // WM_NAME (Latin-1)
    };

    explicit XClient(const std::string& display) {
        connection_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(connection_))
            throw std::runtime_error("cannot connect to " + display);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    }
    ~XClient() { xcb_disconnect(connection_); }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    xcb_connection_t* connection() const { return connection_; }

    xcb_window_t show(const Window& shape) {
        const xcb_window_t window = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root_, 0, 0, 10, 10, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        if (shape.pid)
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"),
                                XCB_ATOM_CARDINAL, 32, 1, &*shape.pid);
        if (!shape.instance.empty() || !shape.windowClass.empty()) {
            std::string both = shape.instance + '\0' + shape.windowClass + '\0';
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS,
                                XCB_ATOM_STRING, 8, std::uint32_t(both.size()), both.data());
        }
        if (shape.netName)
            setNetName(window, *shape.netName);
        if (shape.name)
            setName(window, *shape.name);
        xcb_map_window(connection_, window);
        listed_.push_back(window);
        publishList();
        return window;
    }

    void setNetName(xcb_window_t window, const std::string& bytes) {
        setProperty(window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), bytes);
    }
    void setName(xcb_window_t window, const std::string& bytes) {
        setProperty(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, bytes);
    }

    // Closes the window; `stayListed` leaves it in the list, as when it closes while being read.
    void close(xcb_window_t window, bool stayListed = false) {
        xcb_destroy_window(connection_, window);
        if (!stayListed)
            listed_.erase(std::remove(listed_.begin(), listed_.end(), window), listed_.end());
        publishList();
    }

    // Grabs a key as another application's shortcut; the X error code, 0 on success.
    int grabKey(std::uint8_t keycode, std::uint16_t modifiers) {
        auto* error =
            xcb_request_check(connection_, xcb_grab_key_checked(connection_, 1, root_, modifiers, keycode,
                                                                XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        const int code = error ? error->error_code : 0;
        std::free(error);
        return code;
    }
    void ungrabKey(std::uint8_t keycode, std::uint16_t modifiers) {
        xcb_ungrab_key(connection_, keycode, root_, modifiers);
        sync();
    }

    // The first keycode that types `keysym` on the server's keyboard.
    std::uint8_t keycode(std::uint32_t keysym) {
        const xcb_setup_t* setup = xcb_get_setup(connection_);
        auto* mapping = xcb_get_keyboard_mapping_reply(
            connection_,
            xcb_get_keyboard_mapping(connection_, setup->min_keycode,
                                     setup->max_keycode - setup->min_keycode + 1),
            nullptr);
        std::uint8_t found = 0;
        const auto* symbols = xcb_get_keyboard_mapping_keysyms(mapping);
        const int count = xcb_get_keyboard_mapping_keysyms_length(mapping);
        for (int i = 0; i < count && !found; ++i)
            if (symbols[i] == keysym)
                found = std::uint8_t(setup->min_keycode + i / mapping->keysyms_per_keycode);
        std::free(mapping);
        if (!found)
            ADD_FAILURE() << "no keycode for keysym " << keysym;
        return found;
    }

    // The user presses the keys in order and lets go of them in reverse order (XTest).
    void type(const std::vector<std::uint8_t>& keycodes) {
        for (const auto keycode : keycodes)
            fake(XCB_KEY_PRESS, keycode);
        for (auto it = keycodes.rbegin(); it != keycodes.rend(); ++it)
            fake(XCB_KEY_RELEASE, *it);
        sync();
    }
    void fake(std::uint8_t type, std::uint8_t keycode) {
        xcb_test_fake_input(connection_, type, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }

    // A held key repeats after `delay` every `interval` (milliseconds), for every client.
    void repeatKeys(std::uint16_t delay, std::uint16_t interval) {
        std::free(xcb_xkb_use_extension_reply(
            connection_, xcb_xkb_use_extension(connection_, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION),
            nullptr));
        const std::array<std::uint8_t, 32> perKey{};
        xcb_xkb_set_controls(connection_, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                             XCB_XKB_BOOL_CTRL_REPEAT_KEYS, XCB_XKB_BOOL_CTRL_REPEAT_KEYS,
                             XCB_XKB_BOOL_CTRL_REPEAT_KEYS, delay, interval, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                             0, perKey.data());
        sync();
    }

    // A shown top-level window (a child of the root, as without a window manager) whose _NET_WM_NAME
    // is `name`; none when there is none. Qt names every untitled window after the application (menus,
    // hidden helpers), so the first window of a name need not be the one on screen.
    std::optional<xcb_window_t> mappedWindowNamed(const std::string& name) {
        std::optional<xcb_window_t> found;
        auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr);
        if (!tree)
            return found;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            auto* property =
                xcb_get_property_reply(connection_,
                                       xcb_get_property(connection_, 0, children[i], atom("_NET_WM_NAME"),
                                                        XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
                                       nullptr);
            if (property) {
                const auto* bytes = static_cast<const char*>(xcb_get_property_value(property));
                if (std::string(bytes, std::size_t(xcb_get_property_value_length(property))) == name &&
                    isMapped(children[i]))
                    found = children[i];
                std::free(property);
            }
        }
        std::free(tree);
        return found;
    }
    bool isMapped(xcb_window_t window) {
        auto* attributes = xcb_get_window_attributes_reply(
            connection_, xcb_get_window_attributes(connection_, window), nullptr);
        const bool mapped = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        return mapped;
    }
    // Gives the window the keyboard, as a window manager does for the active window.
    void focus(xcb_window_t window) {
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        sync();
    }

    // Waits until the server has handled everything sent so far.
    void sync() {
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

    xcb_atom_t atom(const std::string& name) {
        auto* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, std::uint16_t(name.size()), name.c_str()), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return atom;
    }

private:
    void setProperty(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, const std::string& bytes) {
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, property, type, 8,
                            std::uint32_t(bytes.size()), bytes.data());
        sync();
    }

    void publishList() {
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, root_, atom("_NET_CLIENT_LIST"),
                            XCB_ATOM_WINDOW, 32, std::uint32_t(listed_.size()), listed_.data());
        sync();
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    std::vector<xcb_window_t> listed_;
};

} // namespace velnor
