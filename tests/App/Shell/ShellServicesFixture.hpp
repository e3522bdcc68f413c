#pragma once

// The services the shell's sleep, quit and shortcut handling reach, on mock time: the coordinator on
// the simulated capture stack (RecordingControl), the recording commands, the real call detector on
// the simulated desktop, the poll worker talking to the test server, and the hot-key manager over the
// simulated hot-key registry.

#include "App/RecordingControlFixture.hpp"
#include "App/Shell/RecordCommands.hpp"
#include "App/Shell/ScriptedAlertPresenter.hpp"
#include "Detection/BrowserTabProviding.hpp"
#include "Detection/CallDetector.hpp"
#include "Detection/CallSessionPolicy.hpp"
#include "Platform/Sim/SimulatedGlobalHotKeys.hpp"
#include "Platform/Sim/SimulatedWorkspace.hpp"
#include "Services/Delivery/PollWorkerRig.hpp"
#include "Services/Shortcuts/HotKeyManager.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace velnor {

// Calls here come from windows only.
class NoBrowserTabs final : public BrowserTabProviding {
public:
    void prioritize(const std::set<std::string>&) override {}
    std::vector<BrowserTab> tabs(const std::vector<RunningAppLike>&) override { return {}; }
    bool automationDenied() const override { return false; }
    std::vector<BrowserRef> automationConsentNeeded() const override { return {}; }
};

class ShellServices : public RecordingControl {
protected:
    // `tokenRead` false leaves the device token unread, as at the very start of a launch.
    explicit ShellServices(bool tokenRead = true) {
        if (tokenRead)
            run(settings->storeDeviceToken("device-token"));
    }
    ~ShellServices() override { detector.stop(); }

    // Moves mock time on in small steps, as the devices and the detector's ticks need.
    void pass(Duration duration) {
        for (Duration gone{}; gone < duration; gone += std::chrono::milliseconds(10))
            rig.scheduler.advance(std::chrono::milliseconds(10));
    }
    // A Zoom meeting window, found by the detector within its start hysteresis.
    std::int32_t openZoomCall() {
        const auto zoom = desktop.launch("us.zoom.xos");
        desktop.showTitles(zoom, {"Zoom Workplace", "Zoom Meeting"});
        return zoom;
    }
    std::size_t banners(std::string_view name) const { return notifications.count(name); }
    std::size_t serverPolls() const {
        const auto requests = server.requests();
        return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [](const auto& r) {
            return r.path == polltest::ScriptedServer::pollPath;
        }));
    }

    sim::SimulatedWorkspace desktop{[](Duration) {}};
    NoBrowserTabs tabs;
    CallDetector detector{{rig.scheduler, rig.scheduler.makeExecutor("com.velnor.test.window-reads"),
                           rig.scheduler, desktop, desktop, tabs, &systemLog}};
    CallSessionPolicy callSession;
    ScriptedAlertPresenter alerts;
    RecordCommands commands{{.mainQueue = rig.scheduler,
                             .clock = rig.scheduler,
                             .settings = *settings,
                             .coordinator = [this]() -> MeetingCoordinator& { return *coordinator; },
                             .reachability = [] { return ServerReachability::online; },
                             .hasAttemptedPoll = [] { return true; },
                             .callSession = callSession,
                             .alerts = alerts,
                             .logger = SystemLog("com.velnor.app", "AppDelegate", &systemLog)}};
    polltest::PollWorkerRig pollRig{rig.scheduler, *client};
    PollWorker& pollWorker = pollRig.makeWorker();
    sim::SimulatedGlobalHotKeys hotKeys{rig.scheduler};
    HotKeyManager hotKeyManager{hotKeys, rig.scheduler};
};

} // namespace velnor
