#pragma once

#include "Platform/LocalKeyEvents.hpp"

#include <memory>
#include <vector>

namespace velnor::sim {

// Key events a test sends to the application's windows, and monitors it may refuse to install.
class ScriptedLocalKeyEvents final : public LocalKeyEvents {
public:
    ScriptedLocalKeyEvents();
    ~ScriptedLocalKeyEvents() override;

    std::unique_ptr<LocalKeyMonitor> addMonitor(std::uint64_t eventMask, Handler handler) override;

    // Installs fail from now on (or work again).
    void setRefusesInstall(bool refuses) { refuses_ = refuses; }
    // Hands the event to the monitors whose mask takes it, newest first, until one consumes it;
    // whether one did (the window does not get it then).
    bool send(const LocalKeyEvent& event);
    // A key-down with the given flags (an auto-repeat of a held key when `autorepeat`).
    bool press(std::int64_t keyCode, std::uint64_t flags = 0, bool autorepeat = false);
    std::size_t installed() const;

private:
    struct Entry;
    class Monitor;

    bool refuses_ = false;
    std::shared_ptr<std::vector<std::shared_ptr<Entry>>> entries_;
};

} // namespace velnor::sim
