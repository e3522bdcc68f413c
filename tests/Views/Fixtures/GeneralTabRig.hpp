/*
 * Wires a set of simulated collaborators into the dependencies of the general settings tab,
 * leaving the four objects shared with other fixtures to the caller. Tests change the public
 * members and then look at how the tab reacts. Several callbacks capture the rig itself, so it
 * must outlive the tab and must not be moved or copied while one is in use.
 */
#pragma once

// What the general settings tab needs besides the main queue, the settings store, the storage
// controller and the server client: simulated login items, dialogs, keys and keyboard, empty system
// key tables, a microphone list, the dictation state and the window's key-recording switch, whose
// changes are noted.

#include "Platform/Sim/ScriptedDialogs.hpp"
#include "Platform/Sim/ScriptedLocalKeyEvents.hpp"
#include "Platform/Sim/SimulatedKeyboard.hpp"
#include "Platform/Sim/SimulatedLoginItemService.hpp"
#include "Services/Settings/LaunchAtLogin.hpp"
#include "Support/NotificationCenter.hpp"
#include "Support/UserDefaults.hpp"
#include "Views/GeneralTab.hpp"
#include "Views/KeyRecordingPause.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace velnor::testing {

struct GeneralTabRig {
    using State = DictationController::State;
    // Serves as the section's own process id and as that of the simulated keyboard, so both treat
    // the same process as the application.
    static constexpr std::int32_t ownPid = 100;

    explicit GeneralTabRig(State initialState = State::idle)
        : dictationState(initialState) {}

    // Can be called again for a rebuilt tab: the record is new but refers to the same members, so
    // stored defaults, noted pauses and the dictation state carry over.
    GeneralTab::Dependencies dependencies(Executor& main, SettingsManager& settings,
                                          StorageController& storage, ServerClient& client) {
        return {
            .mainQueue = main,
            .settings = settings,
            .notifications = center,
            .launchAtLogin = launchAtLogin,
            .storage = storage,
            .dialogs = dialogs,
            .serverClient = client,
            .serverAsrEnabled = PublishedView<bool>(serverAsr),
            .dictationState = PublishedView<State>(dictationState),
            .microphones = microphones,
            .appVersion = "3.1.4 (сборка 159)",
            .timeZone = TimeZone::utc(),
            .updatesSection = updatesSection,
            .dictation = {.mainQueue = main,
                          .settings = settings,
                          .keyEvents = keys,
                          .symbolicHotKeys = symbolicHotKeys,
                          .hiToolbox = hiToolbox,
                          .keyboardWatchers = keyboard,
                          .ownProcessId = ownPid,
                          .permissions = {.accessibility = [this](bool) { return accessibilityGranted; },
                                          .microphoneStatus = [] { return CaptureAuthorization::authorized; },
                                          .requestMicrophone = [](auto) {}},
                          .probeHotkey = probe,
                          .keyRecording = pause}};
    }

    NotificationCenter center;
    std::shared_ptr<sim::SimulatedLoginItemService> loginItems =
        std::make_shared<sim::SimulatedLoginItemService>();
    // Built from the login item service above, so it must stay declared after it.
    LaunchAtLogin launchAtLogin{loginItems};
    sim::ScriptedDialogs dialogs;
    sim::ScriptedLocalKeyEvents keys;
    sim::SimulatedKeyboard keyboard{ownPid};
    UserDefaults symbolicHotKeys{"com.apple.symbolichotkeys", std::make_shared<InMemoryDefaultsStore>()};
    UserDefaults hiToolbox{"com.apple.HIToolbox", std::make_shared<InMemoryDefaultsStore>()};
    bool accessibilityGranted = true;
    Published<bool> serverAsr{false};
    // The tab gets a view of this value; a test plays the dictation controller by setting it.
    Published<State> dictationState;
    std::vector<CaptureDeviceInfo> microphones{{"usb-1", "USB Mic"}, {"headset", "Гарнитура"}};
    // Left empty by default, which means no updates content in the tab. Set it before the tab is
    // built.
    std::function<ViewNode()> updatesSection;
    // None: the probe row is not shown.
    DictationSettingsSection::Probe probe;
    // Every change of the window's pause, in order.
    std::vector<bool> pauses;
    // Appends to the vector above, which is declared first so that it exists before the switch and
    // outlives it.
    KeyRecordingPause pause{[this](bool paused) { pauses.push_back(paused); }};
};

} // namespace velnor::testing
