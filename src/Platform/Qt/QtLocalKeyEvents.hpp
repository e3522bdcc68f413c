#pragma once

#include "Platform/LocalKeyEvents.hpp"

#include <memory>

namespace velnor {

// Local key monitors over Qt: an event filter on the application sees every key event on its way to
// one of our windows, before any widget does, and translates it from X11 (the key's code and symbol
// through the xcb platform) to the platform's events. A consumed event never reaches the window; while
// a key-down monitor is installed, presses are not taken as the windows' shortcuts either, so the
// monitor sees them first. Main thread only, with a QGuiApplication.
class QtLocalKeyEvents final : public LocalKeyEvents {
public:
    QtLocalKeyEvents();
    ~QtLocalKeyEvents() override;
    QtLocalKeyEvents(const QtLocalKeyEvents&) = delete;
    QtLocalKeyEvents& operator=(const QtLocalKeyEvents&) = delete;

    // None without a QGuiApplication.
    std::unique_ptr<LocalKeyMonitor> addMonitor(std::uint64_t eventMask, Handler handler) override;

private:
    class Filter;
    class Monitor;
    std::shared_ptr<Filter> filter_;
};

} // namespace velnor
