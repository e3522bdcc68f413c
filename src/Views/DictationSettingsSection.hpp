#pragma once

#include "Dictation/DictationController.hpp"
#include "Dictation/DictationPermission.hpp"
#include "Dictation/DictationPermissionAccess.hpp"
#include "Platform/LocalKeyEvents.hpp"
#include "Platform/ViewNode.hpp"
#include "Services/Settings/AppShortcut.hpp"
#include "Services/Settings/HotkeyConflicts.hpp"
#include "Services/Settings/HotkeyRecording.hpp"
#include "Services/Settings/LongDictationRecording.hpp"
#include "Support/Clock.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/Published.hpp"
#include "Support/Task.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velnor {

class Executor;
class HotKeyManager;
class KeyRecordingPause;
class KeyboardWatchers;
class SettingsManager;
class SystemSettingsOpening;
class UserDefaults;

// The section "Диктовка" of the general settings: the dictation switch and its warning with the
// permission buttons, the dictation key with its capture, presets, reset and probe, the long-dictation
// shortcut with its own capture, and the dictation's microphone, clipboard and history choices. A
// capture listens to the window's own key events, hands each to its recorder and stores what the
// recorder accepts. Main queue only.
class DictationSettingsSection {
public:
    using ProbeResult = DictationController::HotkeyProbeResult;
    using Probe = std::function<Task<ProbeResult>()>;

    static constexpr Duration captureTimeout = std::chrono::seconds(30);
    static constexpr Duration timeoutMessageLife = std::chrono::seconds(8);
    // Key down, flags changed and system-defined events.
    static constexpr std::uint64_t captureMask = 0x5400;
    static constexpr std::int64_t capsLockKeyCode = 57;
    // Shift, Control, Option and Command.
    static constexpr std::uint64_t anyModifierMask = 0x1e0000;

    static constexpr std::string_view keyTimeoutMessage =
        "Время вышло — нажмите «Задать свою клавишу…» ещё раз.";
    static constexpr std::string_view longTimeoutMessage = "Время вышло — нажмите ещё раз.";

    struct Ids {
        static constexpr std::string_view enabled = "dictation.enabled";
        static constexpr std::string_view warning = "dictation.warning";
        static constexpr std::string_view permissionButton = "dictation.permission.";
        static constexpr std::string_view keyField = "dictation.key.field";
        static constexpr std::string_view presets = "dictation.key.presets";
        static constexpr std::string_view keyReset = "dictation.key.reset";
        static constexpr std::string_view keyHint = "dictation.key.hint";
        static constexpr std::string_view keyMessage = "dictation.key.message";
        static constexpr std::string_view tradeOff = "dictation.key.tradeOff";
        static constexpr std::string_view hotkeyWarning = "dictation.key.warning";
        static constexpr std::string_view probe = "dictation.probe";
        static constexpr std::string_view probeLabel = "dictation.probe.label";
        static constexpr std::string_view longField = "dictation.long.field";
        static constexpr std::string_view longReset = "dictation.long.reset";
        static constexpr std::string_view longHint = "dictation.long.hint";
        static constexpr std::string_view longMessage = "dictation.long.message";
        static constexpr std::string_view longStatus = "dictation.long.status";
        static constexpr std::string_view microphonePolicy = "dictation.microphonePolicy";
        static constexpr std::string_view keepsClipboard = "dictation.keepsClipboard";
        static constexpr std::string_view keepsHistory = "dictation.keepsHistory";
    };

    // The key probe's result.
    struct ProbeStatus {
        struct Failed {
            std::string text;
            bool operator==(const Failed&) const = default;
        };
        struct Waiting {
            bool operator==(const Waiting&) const = default;
        };
        struct Ok {
            bool operator==(const Ok&) const = default;
        };
        std::variant<Failed, Waiting, Ok> value;
        bool operator==(const ProbeStatus&) const = default;
    };

    struct Dependencies {
        Executor& mainQueue;
        SettingsManager& settings;
        // The application's own windows' key events, where the captures read their presses.
        LocalKeyEvents& keyEvents;
        // The system's symbolic hot keys, the globe key's action and the keyboard's other watchers. On
        // Linux the tap list and the symbolic hot keys are empty and secure input is never on; a
        // simulated keyboard stages them in tests.
        const UserDefaults& symbolicHotKeys;
        const UserDefaults& hiToolbox;
        const KeyboardWatchers& keyboardWatchers;
        std::int32_t ownProcessId = 0;
        DictationPermissionAccess permissions;
        // None: the probe row is not shown.
        Probe probeHotkey;
        // The window's key-recording switch; every capture of the window goes through it.
        KeyRecordingPause& keyRecording;
        // Only for the long-dictation shortcut's registration status; may be null.
        HotKeyManager* shortcuts = nullptr;
        // Where the permission buttons open System Settings; null for the shared opener.
        SystemSettingsOpening* settingsOpener = nullptr;
    };

    explicit DictationSettingsSection(Dependencies dependencies);
    ~DictationSettingsSection();
    DictationSettingsSection(const DictationSettingsSection&) = delete;
    DictationSettingsSection& operator=(const DictationSettingsSection&) = delete;

    ViewNode body();
    // Moves whenever what body() shows may have changed.
    PublishedView<std::uint64_t> revision() { return PublishedView<std::uint64_t>(revision_); }

    // Reactions of the tab.
    void appear();
    void disappear();
    void windowWillClose();
    void dictationStateArrived(DictationController::State state);
    // Reads both permissions; assigns only a changed list.
    void refreshPermissions();

    // The operations.
    void startRecording();
    void stopRecording();
    void startLongRecording();
    void stopLongRecording();
    void showRecordMessage(std::string text, std::optional<Duration> hideAfter);
    void runProbe();
    void refreshHotkeyWarning();

    // Texts.
    static std::optional<std::string>
    dictationWarningMessage(bool enabled, DictationController::State state,
                            const std::vector<DictationPermission>& missing);
    static std::string probeDictationOffMessage(bool enabled,
                                                const std::vector<DictationPermission>& missing);
    // The dictation-key recorder's input for one event; none when the event passes.
    static std::optional<HotkeyRecording::Input> keyInput(const LocalKeyEvent& event);
    // The long-dictation recorder's input for one event; none when the event passes.
    static std::optional<LongDictationRecording::Input> longInput(const LocalKeyEvent& event,
                                                                  const DictationHotkey& dictationKey);

    // The view state.
    DictationController::State liveDictationState() const { return liveState_; }
    const std::vector<DictationPermission>& missingPermissions() const { return missing_; }
    const std::optional<std::string>& hotkeyWarning() const { return hotkeyWarning_; }
    const std::optional<ProbeStatus>& probeStatus() const { return probeStatus_; }
    bool recordingKey() const { return recordingKey_; }
    const std::optional<std::string>& recordMessage() const { return recordMessage_; }
    bool longRecording() const { return longRecording_; }
    const std::optional<std::string>& longRecordMessage() const { return longRecordMessage_; }
    bool keyMonitorInstalled() const { return recordMonitor_ != nullptr; }
    bool longMonitorInstalled() const { return longRecordMonitor_ != nullptr; }

private:
    using Weak = LifetimeToken<DictationSettingsSection>::Weak;

    LocalKeyVerdict handleKeyEvent(const LocalKeyEvent& event);
    LocalKeyVerdict handleLongEvent(const LocalKeyEvent& event, const DictationHotkey& dictationKey,
                                    const std::vector<AppShortcut>& others,
                                    const std::vector<SystemShortcut>& systemShortcuts);
    void probeAnswered(const DictationHotkey& key, ProbeResult result);
    static Task<void> probe(Probe function, Weak section, DictationHotkey key);
    std::vector<KeyboardTapOwner> rivalTaps() const;
    ViewNode probeRow();
    void hotkeyChanged();
    void changed() { revision_.set(revision_.get() + 1); }

    Dependencies deps_;
    std::function<void(bool)> keyCapture_;
    std::function<void(bool)> longCapture_;

    DictationController::State liveState_ = DictationController::State::idle;
    std::vector<DictationPermission> missing_;
    std::optional<std::string> hotkeyWarning_;
    std::optional<ProbeStatus> probeStatus_;
    bool recordingKey_ = false;
    std::optional<std::string> recordMessage_;
    HotkeyRecording recorder_;
    std::unique_ptr<LocalKeyMonitor> recordMonitor_;
    std::uint64_t recordGeneration_ = 0;
    std::uint64_t messageGeneration_ = 0;
    bool longRecording_ = false;
    std::optional<std::string> longRecordMessage_;
    LongDictationRecording longRecorder_;
    std::unique_ptr<LocalKeyMonitor> longRecordMonitor_;
    std::uint64_t longRecordGeneration_ = 0;

    std::vector<Subscription> subscriptions_;
    Published<std::uint64_t> revision_{0};
    LifetimeToken<DictationSettingsSection> self_{this};
};

} // namespace velnor
