#pragma once

// The system's settings application as the permissions code sees it: which copies of it run, and
// asking one to quit.

#include <memory>
#include <vector>

namespace velnor {

// One running copy of the settings application (the platform's running-application object).
class SettingsProcess {
public:
    virtual ~SettingsProcess() = default;
    virtual bool isTerminated() const = 0;
    // Asks it to quit as a user would; whether it does is up to it.
    virtual bool terminate() = 0;
};

class SettingsApplications {
public:
    virtual ~SettingsApplications() = default;
    // The copies running now, in the system's order. Main queue.
    virtual std::vector<std::shared_ptr<SettingsProcess>> running() = 0;
};

// A desktop without the settings application.
class NoSettingsApplications final : public SettingsApplications {
public:
    std::vector<std::shared_ptr<SettingsProcess>> running() override { return {}; }
};

} // namespace velnor
