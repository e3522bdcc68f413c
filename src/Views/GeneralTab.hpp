#pragma once

#include "Platform/Audio/CaptureDevices.hpp"
#include "Platform/ViewNode.hpp"
#include "Support/Dates.hpp"
#include "Support/Published.hpp"
#include "Views/DictationSettingsSection.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class BundleInfo;
class Dialogs;
class LaunchAtLogin;
class LaunchAtLoginSection;
class NotificationCenter;
class RecordingsFolderRow;
class ServerClient;
class StorageController;
class SupportRequestBox;

// The first tab of the settings window, one form of eight sections in a fixed order: the user's
// name, launch at login, audio, permissions, dictation, storage, support and the version. Every
// control writes its setting at once; there is nothing to apply or cancel. Main queue only.
class GeneralTab {
public:
    static constexpr std::string_view openPermissionsWindowNotification = "velnorOpenPermissionsWindow";
    static constexpr std::string_view didBecomeActiveNotification =
        "NSApplicationDidBecomeActiveNotification";
    static constexpr std::string_view missingMicrophoneText =
        "Выбранный микрофон отключён — запись идёт на системный по умолчанию";

    struct Ids {
        static constexpr std::string_view userName = "general.userName";
        static constexpr std::string_view microphone = "general.microphone";
        static constexpr std::string_view microphoneMissing = "general.microphone.missing";
        static constexpr std::string_view permissions = "general.permissions";
        static constexpr std::string_view retention = "general.retention";
        static constexpr std::string_view retentionExplanation = "general.retention.explanation";
        static constexpr std::string_view retentionNotice = "general.retention.notice";
        static constexpr std::string_view retentionAcknowledge = "general.retention.acknowledge";
        static constexpr std::string_view audioNote = "general.audioNote";
        static constexpr std::string_view version = "general.version";
    };

    struct Dependencies {
        Executor& mainQueue;
        SettingsManager& settings;
        // Where "Разрешения…" asks for the permissions window and the activation is heard.
        NotificationCenter& notifications;
        LaunchAtLogin& launchAtLogin;
        StorageController& storage;
        Dialogs& dialogs;
        ServerClient& serverClient;
        // The poll worker's flag: whether the server recognises the audio.
        PublishedView<bool> serverAsrEnabled;
        PublishedView<DictationController::State> dictationState;
        // The capture devices when the window built the tab; not watched.
        std::vector<CaptureDeviceInfo> microphones;
        // "<short> (сборка <build>)", see appVersion().
        std::string appVersion;
        // Where the retention notice's date is told.
        TimeZone timeZone = TimeZone::current();
        // The update controls; none: the about section shows only the version.
        std::function<ViewNode()> updatesSection;
        // The dictation section's own needs (keys, conflicts, permissions, probe, the window's pause).
        DictationSettingsSection::Dependencies dictation;
    };

    explicit GeneralTab(Dependencies dependencies);
    ~GeneralTab();
    GeneralTab(const GeneralTab&) = delete;
    GeneralTab& operator=(const GeneralTab&) = delete;

    // The version text: the short version, " (сборка ", the build number, ")"; "?" for a key that is
    // missing or not text.
    static std::string appVersion(const BundleInfo& info);
    // Where the audio goes, as the storage section says it.
    static std::string_view storageAudioNote(bool serverRecognition);

    ViewNode body();
    // Moves whenever what body() shows may have changed.
    PublishedView<std::uint64_t> revision() { return PublishedView<std::uint64_t>(revision_); }

    // The tab comes on screen or leaves it.
    void appear();
    void disappear();

    DictationSettingsSection& dictation() { return *dictation_; }
    SupportRequestBox& support() { return *support_; }

private:
    ViewNode userSection();
    ViewNode audioSection();
    ViewNode permissionsSection();
    ViewNode storageSection();
    ViewNode aboutSection();
    void changed() { revision_.set(revision_.get() + 1); }

    Dependencies deps_;
    std::unique_ptr<LaunchAtLoginSection> launchAtLogin_;
    std::unique_ptr<DictationSettingsSection> dictation_;
    std::unique_ptr<RecordingsFolderRow> recordingsFolder_;
    std::unique_ptr<SupportRequestBox> support_;
    std::vector<Subscription> subscriptions_;
    Subscription activation_;
    Published<std::uint64_t> revision_{0};
};

} // namespace velnor
