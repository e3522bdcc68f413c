#pragma once

#include "Services/Settings/AppShortcut.hpp"
#include "Services/Settings/AudioRetention.hpp"
#include "Services/Settings/DictationHotkey.hpp"
#include "Services/Settings/DictationMicrophonePolicy.hpp"
#include "Services/Settings/LongDictationShortcut.hpp"
#include "Services/Settings/PairingMethod.hpp"
#include "Services/Tokens/DeviceTokenState.hpp"
#include "Services/Tokens/DeviceTokenStoring.hpp"
#include "Support/Async.hpp"
#include "Support/Clock.hpp"
#include "Support/Published.hpp"
#include "Support/SystemLog.hpp"
#include "Support/Task.hpp"
#include "Support/UserDefaults.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velnor {

class Executor;
class ServerClient;
class SettingsManager;

// Posted on the default notification centre, without payload, by the poll worker: the device has to
// be paired again, or the server reports it revoked. The application delegate and the settings window
// observe them.
inline constexpr std::string_view velnorNeedsReauthorization = "com.velnor.app.needsReauthorization";
inline constexpr std::string_view velnorDeviceRevoked = "com.velnor.app.deviceRevoked";

// The names under which the device token is kept.
namespace DeviceTokenAccount {
// The unbound name, used by builds that do not bind the token to the server and by older versions.
inline constexpr std::string_view legacyAccount = "deviceToken";
// "deviceToken" when not bound, else "deviceToken@" and the server key of the address.
std::string account(std::string_view serverURL, bool serverBound);
} // namespace DeviceTokenAccount

// A value of the settings store that can be read and observed. Reads are safe from any thread;
// observers see every assignment after the value changed and before the store's own change handling.
template <class T> class SettingValue : public PublishedView<T> {
public:
    SettingValue(const SettingValue&) = delete;
    SettingValue& operator=(const SettingValue&) = delete;

protected:
    SettingValue()
        : PublishedView<T>(value_) {}
    Published<T> value_;
};

// A setting that callers assign (on the main thread). Every assignment, of an equal value too, is
// announced to the store's observers, then published, then handled (stored) by the store.
template <class T> class Setting final : public SettingValue<T> {
public:
    void set(T value) {
        if (willSet_)
            willSet_();
        T previous = this->value_.get();
        this->value_.set(std::move(value));
        if (didSet_)
            didSet_(previous);
    }

private:
    friend class SettingsManager;
    Setting() = default;
    // The value read at construction: nobody observes it yet and nothing is stored.
    void initialize(T value) { this->value_.set(std::move(value)); }

    std::function<void()> willSet_;
    std::function<void(const T& previous)> didSet_;
};

// What forgetting the device achieved.
struct ForgetDeviceResult {
    // Null when the stored token was deleted. Otherwise the store's error: the Mac is unpaired all the
    // same, and the delete is retried at the next launch before the token is read.
    std::exception_ptr deleteError;

    bool tokenDeleted() const { return !deleteError; }
    // The Russian text the settings window shows when the token could not be deleted; none otherwise.
    std::optional<std::string> failureMessage() const;
};

// Every user setting of the application, kept in the user defaults, with the device-token state and
// what the store remembers per server. One instance lives for the whole process; the application
// delegate builds it before anything else that needs settings.
//
// Bound to the main queue: every member runs there (asserted), except that values may be read from
// any thread. Blocking token-store calls run on the token queue, one at a time, in the order issued.
class SettingsManager {
public:
    // Pending deletes of forgotten tokens: an array of token account names.
    static constexpr std::string_view forgetPendingKey = "deviceForgetPending";
    // The grace period before the first automatic audio deletion after the retention migration.
    static constexpr Duration audioRetentionGracePeriod = std::chrono::seconds(604800);
    // Status of `unavailable` when a legacy token could not be saved under its new name and the store
    // gave no status of its own.
    static constexpr std::int32_t adoptionSaveFailedStatus = -67671;

    // Reads every setting (nothing is written except the retention migration). `pinnedServerURL` fixes
    // the server address; `bindTokenToServer` puts the server address into the token account name.
    // `tokenQueue` is where token-store calls run (TokenIO::queue() in the application). The store,
    // the server client, both executors and the clock must outlive the manager and its tasks.
    SettingsManager(UserDefaults defaults, std::optional<std::string> pinnedServerURL,
                    std::shared_ptr<DeviceTokenStoring> tokenStore, bool bindTokenToServer,
                    ServerClient& serverClient, Executor& mainQueue, Executor& tokenQueue, Clock& clock);
    ~SettingsManager();
    SettingsManager(const SettingsManager&) = delete;
    SettingsManager& operator=(const SettingsManager&) = delete;

    // Called before every announced change of the store (every assignment of a setting, and the
    // remembered instance mode); the platform's objectWillChange.
    [[nodiscard]] Subscription observeWillChange(std::function<void()> observer);

    // --- Settings, stored under their own names ---
    Setting<std::optional<std::string>>& selectedMicrophone() { return selectedMicrophone_; }
    Setting<AppShortcut>& recordShortcut() { return recordShortcut_; }
    Setting<AppShortcut>& pauseShortcut() { return pauseShortcut_; }
    Setting<std::string>& userName() { return userName_; }
    Setting<bool>& dictationEnabled() { return dictationEnabled_; }
    Setting<DictationHotkey>& dictationHotkey() { return dictationHotkey_; }
    Setting<LongDictationShortcut>& longDictationShortcut() { return longDictationShortcut_; }
    Setting<bool>& dictationKeepsClipboard() { return dictationKeepsClipboard_; }
    Setting<DictationMicrophonePolicy>& dictationMicrophonePolicy() { return dictationMicrophonePolicy_; }
    Setting<bool>& dictationKeepsHistory() { return dictationKeepsHistory_; }
    Setting<bool>& autoRecordEnabled() { return autoRecordEnabled_; }
    Setting<bool>& autoStopEnabled() { return autoStopEnabled_; }
    Setting<bool>& watchZoom() { return watchZoom_; }
    Setting<bool>& watchTelemost() { return watchTelemost_; }
    Setting<bool>& watchMeet() { return watchMeet_; }
    Setting<bool>& watchTeams() { return watchTeams_; }
    Setting<bool>& watchDiscord() { return watchDiscord_; }
    Setting<bool>& setupCompleted() { return setupCompleted_; }
    // Also keeps "keepAudioAfterProcessing" in step, and a change acknowledges a pending notice.
    Setting<AudioRetention>& audioRetention() { return audioRetention_; }
    // A direct assignment is published but not stored; see acknowledgeAudioRetentionNotice().
    Setting<bool>& audioRetentionNoticePending() { return audioRetentionNoticePending_; }
    Setting<std::optional<std::string>>& recordingsFolderPath() { return recordingsFolderPath_; }
    Setting<bool>& sendCrashReports() { return sendCrashReports_; }
    // Unless the address is pinned, only https:// or plain http to the loopback host is taken; any
    // other assignment is logged and the previous address put back.
    Setting<std::string>& serverURL() { return serverURL_; }

    // --- Runtime flags, never stored ---
    Setting<bool>& callDetectionAccessibilityMissing() { return callDetectionAccessibilityMissing_; }
    Setting<bool>& callDetectionAutomationDenied() { return callDetectionAutomationDenied_; }

    // --- Derived, read-only ---
    SettingValue<PairingMethod>& pairingMethod() { return pairingMethod_; }
    SettingValue<DeviceTokenState>& deviceTokenState() { return deviceTokenState_; }
    SettingValue<bool>& isPaired() { return isPaired_; }

    // The recogniser's language; a constant.
    static constexpr std::string_view transcriptionLanguage = "ru";

    bool isServerPinned() const { return isServerPinned_; }
    bool bindsTokenToServer() const { return bindsTokenToServer_; }
    // A token under the unbound name may still be adopted under the bound one.
    bool legacyAdoptionPending() const { return legacyAdoptionPending_; }
    DeviceTokenStoring& tokenStore() const { return *tokenStore_; }
    ServerClient& serverClient() const { return serverClient_; }
    UserDefaults& defaults() { return defaults_; }

    // --- Shortcuts ---
    // The long-dictation action gives its standalone shortcut, or ⌃⌥Space while it is a dictation-key
    // combination.
    AppShortcut shortcut(ShortcutAction action) const;
    // Long dictation becomes the standalone form of the shortcut.
    void setShortcut(AppShortcut shortcut, ShortcutAction action);

    // A user name that is not blank and a paired Mac.
    bool isReady() const;
    // A name of nothing but spaces and tabs (any space separator, the no-break space too) counts as
    // missing; a line break is a name. The one rule for every test of the user's name.
    static bool isBlankUserName(std::string_view name);
    // Why the address in effect cannot be used, in Russian; none when it can.
    std::optional<std::string> serverURLProblem() const;

    // --- Audio retention ---
    // Read anew on each call; none when missing or not a number.
    std::optional<Date> audioRetentionGraceUntil() const;
    bool audioCleanupMayStart(Date now) const;
    void acknowledgeAudioRetentionNotice();

    // --- Other stored state ---
    bool launchAtLoginDefaultApplied() const;
    void setLaunchAtLoginDefaultApplied(bool applied);
    std::string installId();

    // --- Device token ---
    // One trailing "/" removed.
    static std::string serverKey(std::string_view serverURL);
    // The account name for the address in effect.
    std::string deviceTokenAccount() const;

    // Retries the deletes of forgotten tokens, then reads the token (adopting one under the unbound
    // name once, where that applies) and publishes the state. A forgotten token that still cannot be
    // deleted counts as absent, and so does every token when the device is forgotten while the read
    // runs. Await it on the main queue.
    Task<KeychainLoadResult> resolveDeviceToken();
    // Saves the token under the account name; throws the store's error and then changes nothing. Does
    // not touch the server client. When the device is forgotten while the save runs, the forget wins:
    // the state stays absent. Await it on the main queue.
    Task<void> storeDeviceToken(std::string token);
    // Unpairs at once: isPaired false, the state absent, a pending delete recorded. The returned task
    // (on the main queue) deletes the token, configures the server client with the address in effect
    // and no token, and reports a failed delete; callers may ignore it.
    TaskHandle<ForgetDeviceResult> forgetDevice();
    // Account names whose token is forgotten but not yet deleted.
    std::vector<std::string> pendingForgetAccounts() const;

    // --- Per-server state ---
    // For the address in effect.
    std::optional<std::string> serverInstanceMode() const;
    std::optional<std::string> serverMaxBotLink() const;
    // None removes the server's entry. Announces a change of the store.
    void rememberInstanceMode(const std::optional<std::string>& mode, std::string_view server);
    // The link is trimmed of white space and line breaks; none removes an entry. Then the pairing
    // method of the address in effect is resolved again.
    void rememberMaxPairing(std::optional<bool> maxPairing, const std::optional<std::string>& botLink,
                            std::string_view server);
    // The server's public configuration (instanceMode, maxPairingEnabled, maxBotLink).
    template <class PublicConfig>
    void rememberPublicConfig(const PublicConfig& config, std::string_view server) {
        rememberInstanceMode(config.instanceMode, server);
        rememberMaxPairing(config.maxPairingEnabled, config.maxBotLink, server);
    }

private:
    void assertOnMainQueue() const;
    void announceWillChange();
    template <class T> void bind(Setting<T>& setting, std::function<void(const T&)> didSet);
    void installChangeHandlers();

    void readSettings();
    void resolveAudioRetentionChoice();
    void handleServerURLChange(const std::string& previous);
    void resolveCurrentPairingMethod();

    void apply(const KeychainLoadResult& result);
    void markLegacyAdoptionDecided();
    static KeychainLoadResult readToken(DeviceTokenStoring& store, const std::string& account,
                                        const std::optional<std::string>& legacyAccount);
    static bool legacyTokenEvidence(const UserDefaults& defaults, std::string_view serverURL);
    static PairingMethod resolvePairingMethod(const UserDefaults& defaults, std::string_view serverURL);
    static bool migratedSetupCompleted(std::optional<bool> stored, bool isPaired, std::string_view userName);
    void storePerServer(std::optional<DefaultsValue> value, const std::string& key, std::string_view server);

    SystemLog logger_;
    UserDefaults defaults_;
    std::shared_ptr<DeviceTokenStoring> tokenStore_;
    ServerClient& serverClient_;
    Executor& mainQueue_;
    Executor& tokenQueue_;
    Clock& clock_;
    bool bindsTokenToServer_;
    bool legacyAdoptionPending_ = false;
    bool isServerPinned_;
    std::optional<std::string> pinnedServerURL_;
    // Set while a rejected server address is being put back.
    bool revertingServerURL_ = false;
    // Counts forgetDevice() calls: a read or save issued before a forget must not pair the Mac after it.
    std::uint64_t forgetCount_ = 0;
    Published<std::uint64_t> willChange_;

    Setting<std::optional<std::string>> selectedMicrophone_;
    Setting<AppShortcut> recordShortcut_;
    Setting<AppShortcut> pauseShortcut_;
    Setting<std::string> userName_;
    Setting<bool> dictationEnabled_;
    Setting<DictationHotkey> dictationHotkey_;
    Setting<LongDictationShortcut> longDictationShortcut_;
    Setting<bool> dictationKeepsClipboard_;
    Setting<DictationMicrophonePolicy> dictationMicrophonePolicy_;
    Setting<bool> dictationKeepsHistory_;
    Setting<bool> autoRecordEnabled_;
    Setting<bool> autoStopEnabled_;
    Setting<bool> watchZoom_;
    Setting<bool> watchTelemost_;
    Setting<bool> watchMeet_;
    Setting<bool> watchTeams_;
    Setting<bool> watchDiscord_;
    Setting<bool> callDetectionAccessibilityMissing_;
    Setting<bool> callDetectionAutomationDenied_;
    Setting<bool> setupCompleted_;
    Setting<AudioRetention> audioRetention_;
    Setting<bool> audioRetentionNoticePending_;
    Setting<std::optional<std::string>> recordingsFolderPath_;
    Setting<bool> sendCrashReports_;
    Setting<std::string> serverURL_;
    Setting<PairingMethod> pairingMethod_;
    Setting<DeviceTokenState> deviceTokenState_;
    Setting<bool> isPaired_;
};

} // namespace velnor
