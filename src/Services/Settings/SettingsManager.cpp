/*
 * Keeps the app's settings and the device's pairing state in memory and mirrors the stored ones to
 * the user defaults. The constructor loads the values first and then attaches the handlers, after
 * which an assignment announces itself and, for a stored setting, writes its key. Token work runs
 * on the token queue, while the state and the pending records are handled on the main queue. A
 * forget is written down before its delete, and forgetCount_ lets a read or save that was under
 * way notice it. Per-server facts live in dictionaries keyed by the server address without its
 * final slash.
 */
#include "Services/Settings/SettingsManager.hpp"

#include "Services/Server/ServerClient.hpp"
#include "Services/Settings/AppConstants.hpp"
#include "Services/Settings/InstallIdentity.hpp"
#include "Services/Tokens/KeychainTokenStore.hpp"
#include "Services/Tokens/TokenIO.hpp"
#include "Support/Error.hpp"
#include "Support/Executor.hpp"
#include "Support/Text.hpp"
#include "Support/Url.hpp"

#include <algorithm>
#include <cassert>
#include <set>

namespace velnor {

namespace {

namespace Key {
// These names are the stored format: a renamed key no longer finds the value saved under the old
// one, and the setting falls back to its default.
const std::string selectedMicrophone = "selectedMicrophone";
const std::string recordShortcut = "recordShortcut";
const std::string pauseShortcut = "pauseShortcut";
const std::string userName = "userName";
const std::string dictationEnabled = "dictationEnabled";
const std::string dictationHotkey = "dictationHotkey";
const std::string longDictationShortcut = "longDictationShortcut";
const std::string dictationKeepsClipboard = "dictationKeepsClipboard";
const std::string dictationMicrophonePolicy = "dictationMicrophonePolicy";
const std::string dictationKeepsHistory = "dictationKeepsHistory";
const std::string autoRecordEnabled = "autoRecordEnabled";
const std::string autoStopEnabled = "autoStopEnabled";
const std::string watchZoom = "watchZoom";
const std::string watchTelemost = "watchTelemost";
const std::string watchMeet = "watchMeet";
const std::string watchTeams = "watchTeams";
const std::string watchDiscord = "watchDiscord";
const std::string setupCompleted = "setupCompleted";
const std::string audioRetention = "audioRetention";
const std::string audioRetentionNoticePending = "audioRetentionNoticePending";
const std::string recordingsFolderPath = "recordingsFolderPath";
const std::string sendCrashReports = "sendCrashReports";
const std::string serverURL = "serverURL";
// The older yes-or-no form of audioRetention. It feeds the migration and is still written beside
// the newer key.
const std::string keepAudioAfterProcessing = "keepAudioAfterProcessing";
const std::string audioRetentionGraceUntil = "audioRetentionGraceUntil";
const std::string launchAtLoginDefaultApplied = "launchAtLoginDefaultApplied";
const std::string legacyTokenAdoptionDecided = "legacyTokenAdoptionDecided";
const std::string instanceModeByServer = "instanceModeByServer";
const std::string maxPairingByServer = "maxPairingByServer";
const std::string maxBotLinkByServer = "maxBotLinkByServer";
const std::string forgetPending = std::string(SettingsManager::forgetPendingKey);
} // namespace Key

// A Bool that defaults to true: only a stored Bool counts, anything else reads as the default.
bool readTrueByDefault(const UserDefaults& defaults, const std::string& key) {
    if (auto value = defaults.object(key))
        if (const bool* flag = value->getIf<bool>())
            return *flag;
    return true;
}

// Keeps "never stored" apart from a stored false, which a plain Bool cannot do and both migrations
// depend on.
std::optional<bool> storedBool(const UserDefaults& defaults, const std::string& key) {
    if (auto value = defaults.object(key))
        if (const bool* flag = value->getIf<bool>())
            return *flag;
    return std::nullopt;
}

AppShortcut readShortcut(const UserDefaults& defaults, const std::string& key, ShortcutAction action) {
    if (auto text = defaults.stringForKey(key))
        if (auto shortcut = AppShortcut::fromRawValue(*text))
            return *shortcut;
    return defaultShortcut(action);
}

// An empty optional removes the key, so the next launch reads it as absent and not as empty text.
void storeOptionalString(UserDefaults& defaults, const std::string& key,
                         const std::optional<std::string>& value) {
    if (value)
        defaults.set(key, *value);
    else
        defaults.remove(key);
}

double secondsSince1970(Date date) {
    return std::chrono::duration<double>(date.time_since_epoch()).count();
}

// A per-server dictionary counts only when every value has the kind its key holds; otherwise it is
// absent as a whole.
std::optional<DefaultsDictionary> perServerDictionary(const UserDefaults& defaults, const std::string& key,
                                                      DefaultsValue::Kind kind) {
    auto dictionary = defaults.dictionaryForKey(key);
    if (!dictionary)
        return std::nullopt;
    // Because of this check, callers can dereference getIf for the asked kind without testing it.
    for (const auto& [server, value] : *dictionary)
        if (value.kind() != kind)
            return std::nullopt;
    return dictionary;
}

// Looks up one server. The address goes through serverKey, so forms with and without a final slash
// reach the same entry; a missing dictionary and a missing entry answer alike.
std::optional<DefaultsValue> perServerEntry(const UserDefaults& defaults, const std::string& key,
                                            DefaultsValue::Kind kind, std::string_view serverURL) {
    auto dictionary = perServerDictionary(defaults, key, kind);
    if (!dictionary)
        return std::nullopt;
    auto entry = dictionary->find(SettingsManager::serverKey(serverURL));
    if (entry == dictionary->end())
        return std::nullopt;
    return entry->second;
}

// Must name the same kind that the readers ask for. A value written with another kind would make
// perServerDictionary drop the whole dictionary on the next read.
DefaultsValue::Kind perServerKind(const std::string& key) {
    return key == Key::maxPairingByServer ? DefaultsValue::Kind::boolean : DefaultsValue::Kind::string;
}

// --- Forgotten tokens whose delete has not succeeded yet ---

std::vector<std::string> readPendingForgets(const UserDefaults& defaults) {
    // Accepts a single string as well as an array, skips elements that are not strings and drops
    // duplicates while keeping the order. An array of "a", 5, "a", "b" gives "a", "b".
    std::vector<std::string> accounts;
    auto value = defaults.object(Key::forgetPending);
    if (!value)
        return accounts;
    if (const auto* text = value->getIf<std::string>())
        accounts.push_back(*text);
    else if (const auto* array = value->getIf<DefaultsArray>())
        for (const DefaultsValue& element : *array)
            if (const auto* account = element.getIf<std::string>())
                if (std::ranges::find(accounts, *account) == accounts.end())
                    accounts.push_back(*account);
    return accounts;
}

// The key exists only while something is pending, so an empty list removes it instead of storing
// an empty array.
void writePendingForgets(UserDefaults& defaults, const std::vector<std::string>& accounts) {
    if (accounts.empty()) {
        defaults.remove(Key::forgetPending);
        return;
    }
    DefaultsArray array;
    for (const std::string& account : accounts)
        array.emplace_back(account);
    defaults.set(Key::forgetPending, std::move(array));
}

void addPendingForget(UserDefaults& defaults, const std::string& account) {
    auto accounts = readPendingForgets(defaults);
    if (std::ranges::find(accounts, account) != accounts.end())
        return;
    accounts.push_back(account);
    writePendingForgets(defaults, accounts);
}

void removePendingForget(UserDefaults& defaults, const std::string& account) {
    auto accounts = readPendingForgets(defaults);
    if (std::erase(accounts, account) == 0)
        return;
    writePendingForgets(defaults, accounts);
}

// Turns a throw into a value, null meaning success, so that a batch of deletes goes on after one
// fails and the error can be carried to another queue.
std::exception_ptr removeToken(DeviceTokenStoring& store, const std::string& account) {
    try {
        store.remove(account);
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}

std::string describe(const std::exception_ptr& error) {
    return errorInfo(error).description;
}

struct DeleteOutcome {
    std::string account;
    std::exception_ptr error;
};

// Runs on the token queue.
Task<std::exception_ptr> deleteOnTokenQueue(std::shared_ptr<DeviceTokenStoring> store, std::string account) {
    co_return removeToken(*store, account);
}

// Runs on the main queue after the delete that forgetDevice() issued.
Task<ForgetDeviceResult> finishForget(TaskHandle<std::exception_ptr> deletion, std::string account,
                                      UserDefaults defaults, ServerClient& client, Url target,
                                      SystemLog logger) {
    // Works on what it was handed and not on the manager, which may be gone by the time the delete
    // finishes. The client is a reference and has to outlive this task.
    std::exception_ptr error = co_await deletion.value();
    if (error) {
        logger.error("forgetDevice: Keychain delete failed: %{public}s", describe(error));
        // Again, in case a save that ran meanwhile cleared the record.
        addPendingForget(defaults, account);
    } else {
        removePendingForget(defaults, account);
    }
    // The client is left without a token whether or not the delete worked.
    client.configure(std::move(target), std::nullopt);
    co_return ForgetDeviceResult{error};
}

} // namespace

std::optional<std::string> ForgetDeviceResult::failureMessage() const {
    if (!deleteError)
        return std::nullopt;
    return "Mac отвязан, но сохранённый ключ устройства не удалось удалить: " + describe(deleteError) +
           ". Velnor попробует удалить его снова при следующем запуске.";
}

// An unbound install uses one name for all servers. A bound one appends the server's key, so "x/"
// and "x" both give the legacy name followed by "@x".
std::string DeviceTokenAccount::account(std::string_view serverURL, bool serverBound) {
    if (!serverBound)
        return std::string(legacyAccount);
    return std::string(legacyAccount) + "@" + SettingsManager::serverKey(serverURL);
}

// --- Construction ---

SettingsManager::SettingsManager(UserDefaults defaults, std::optional<std::string> pinnedServerURL,
                                 std::shared_ptr<DeviceTokenStoring> tokenStore, bool bindTokenToServer,
                                 ServerClient& serverClient, Executor& mainQueue, Executor& tokenQueue,
                                 Clock& clock)
    : logger_("com.velnor.app", "SettingsManager")
    , defaults_(std::move(defaults))
    , tokenStore_(std::move(tokenStore))
    , serverClient_(serverClient)
    , mainQueue_(mainQueue)
    , tokenQueue_(tokenQueue)
    , clock_(clock)
    , bindsTokenToServer_(bindTokenToServer)
    , isServerPinned_(pinnedServerURL.has_value())
    , pinnedServerURL_(std::move(pinnedServerURL)) {
    assertOnMainQueue();
    assert(tokenStore_ && "SettingsManager needs a token store");
    pairingMethod_.initialize(PairingMethod::adminCode);
    deviceTokenState_.initialize(DeviceTokenState::unknown());
    isPaired_.initialize(false);
    callDetectionAccessibilityMissing_.initialize(false);
    callDetectionAutomationDenied_.initialize(false);
    // Values come first and handlers second, so loading runs no handler: nothing is announced or
    // written back.
    readSettings();
    installChangeHandlers();
}

SettingsManager::~SettingsManager() = default;

// Fills the settings with initialize and puts defaults in place of missing or unparsable values.
// The last steps depend on earlier ones: the pairing method and the adoption check need the server
// address.
void SettingsManager::readSettings() {
    const UserDefaults& d = defaults_;
    userName_.initialize(d.stringForKey(Key::userName).value_or(""));
    selectedMicrophone_.initialize(d.stringForKey(Key::selectedMicrophone));
    recordShortcut_.initialize(readShortcut(d, Key::recordShortcut, ShortcutAction::record));
    pauseShortcut_.initialize(readShortcut(d, Key::pauseShortcut, ShortcutAction::pause));
    dictationEnabled_.initialize(d.boolForKey(Key::dictationEnabled));
    dictationKeepsClipboard_.initialize(d.boolForKey(Key::dictationKeepsClipboard));

    std::optional<DictationHotkey> hotkey;
    if (auto text = d.stringForKey(Key::dictationHotkey))
        hotkey = DictationHotkey::fromRawValue(*text);
    dictationHotkey_.initialize(hotkey.value_or(DictationHotkey::defaultKey()));

    std::optional<LongDictationShortcut> longShortcut;
    if (auto text = d.stringForKey(Key::longDictationShortcut))
        longShortcut = LongDictationShortcut::fromRawValue(*text);
    longDictationShortcut_.initialize(longShortcut.value_or(LongDictationShortcut::defaultShortcut()));

    std::optional<DictationMicrophonePolicy> policy;
    if (auto text = d.stringForKey(Key::dictationMicrophonePolicy))
        policy = dictationMicrophonePolicyFromString(*text);
    dictationMicrophonePolicy_.initialize(policy.value_or(DictationMicrophonePolicy::builtInIfBluetooth));

    dictationKeepsHistory_.initialize(readTrueByDefault(d, Key::dictationKeepsHistory));
    autoRecordEnabled_.initialize(d.boolForKey(Key::autoRecordEnabled));
    autoStopEnabled_.initialize(readTrueByDefault(d, Key::autoStopEnabled));
    watchZoom_.initialize(readTrueByDefault(d, Key::watchZoom));
    watchTelemost_.initialize(readTrueByDefault(d, Key::watchTelemost));
    watchMeet_.initialize(readTrueByDefault(d, Key::watchMeet));
    watchTeams_.initialize(readTrueByDefault(d, Key::watchTeams));
    watchDiscord_.initialize(d.boolForKey(Key::watchDiscord));

    // The migration may write the notice flag, so it runs before the flag is read.
    resolveAudioRetentionChoice();

    audioRetentionNoticePending_.initialize(d.boolForKey(Key::audioRetentionNoticePending));
    recordingsFolderPath_.initialize(d.stringForKey(Key::recordingsFolderPath));
    sendCrashReports_.initialize(readTrueByDefault(d, Key::sendCrashReports));
    setupCompleted_.initialize(d.boolForKey(Key::setupCompleted));

    if (pinnedServerURL_)
        serverURL_.initialize(*pinnedServerURL_);
    else
        serverURL_.initialize(d.stringForKey(Key::serverURL).value_or(AppConstants::defaultServerURL()));

    pairingMethod_.initialize(resolvePairingMethod(d, serverURL_.get()));
    // The old token's name carries no server, so it is adopted only when tokens are bound to
    // servers, the question is still open, and the remembered servers point to this address alone.
    legacyAdoptionPending_ = bindsTokenToServer_ && !d.boolForKey(Key::legacyTokenAdoptionDecided) &&
                             legacyTokenEvidence(d, serverURL_.get());
}

void SettingsManager::resolveAudioRetentionChoice() {
    const auto stored = defaults_.stringForKey(Key::audioRetention);
    const auto legacyKeepAudio = storedBool(defaults_, Key::keepAudioAfterProcessing);
    const auto storedUserName = defaults_.stringForKey(Key::userName);
    const bool installLooksUsed =
        defaults_.boolForKey(Key::setupCompleted) || (storedUserName && !storedUserName->empty());

    std::optional<std::string_view> storedText;
    if (stored)
        storedText = *stored;
    const AudioRetentionResolution resolution =
        resolveAudioRetention(storedText, legacyKeepAudio, installLooksUsed);
    audioRetention_.initialize(resolution.retention);
    // Nothing is written for a choice that needed no migration, so its grace time is not moved
    // forward at each launch.
    if (!resolution.migrated)
        return;
    // Written directly because the handlers are not attached yet.
    defaults_.set(Key::audioRetention, toString(resolution.retention));
    defaults_.set(Key::keepAudioAfterProcessing, keepsAudioAfterProcessing(resolution.retention));
    // Stored as a moment and not as a length, so the wait keeps running while the app is closed.
    defaults_.set(Key::audioRetentionGraceUntil, secondsSince1970(clock_.now() + audioRetentionGracePeriod));
    if (resolution.noticeDue)
        defaults_.set(Key::audioRetentionNoticePending, true);
}

// --- Change handling ---

void SettingsManager::assertOnMainQueue() const {
    assert(mainQueue_.isCurrent() && "SettingsManager is used on the main queue only");
}

void SettingsManager::announceWillChange() {
    assertOnMainQueue();
    willChange_.set(willChange_.get() + 1);
}

// Hides the counter, so the observer learns that something changes but not what.
Subscription SettingsManager::observeWillChange(std::function<void()> observer) {
    return willChange_.observe([observer = std::move(observer)](const std::uint64_t&) { observer(); });
}

// Gives a setting its announcement and its own follow-up, which may be empty. Callers spell out T
// because a lambda does not match the std::function parameter by deduction.
template <class T> void SettingsManager::bind(Setting<T>& setting, std::function<void(const T&)> didSet) {
    setting.willSet_ = [this] { announceWillChange(); };
    setting.didSet_ = std::move(didSet);
}

void SettingsManager::installChangeHandlers() {
    // The settings and keys live as long as the manager, so the handlers hold plain pointers.
    auto storeBool = [this](Setting<bool>& setting, const std::string& key) {
        // The handler's argument is the value before the change, so the new one is read from the
        // setting.
        bind<bool>(setting, [this, setting = &setting, key = &key](const bool&) {
            defaults_.set(*key, setting->get());
        });
    };
    auto storeShortcut = [this](Setting<AppShortcut>& setting, const std::string& key) {
        bind<AppShortcut>(setting, [this, setting = &setting, key = &key](const AppShortcut&) {
            defaults_.set(*key, setting->get().rawValue());
        });
    };
    auto storePath = [this](Setting<std::optional<std::string>>& setting, const std::string& key) {
        bind<std::optional<std::string>>(
            setting, [this, setting = &setting, key = &key](const std::optional<std::string>&) {
                storeOptionalString(defaults_, *key, setting->get());
            });
    };

    storePath(selectedMicrophone_, Key::selectedMicrophone);
    storeShortcut(recordShortcut_, Key::recordShortcut);
    storeShortcut(pauseShortcut_, Key::pauseShortcut);
    bind<std::string>(userName_,
                      [this](const std::string&) { defaults_.set(Key::userName, userName_.get()); });
    storeBool(dictationEnabled_, Key::dictationEnabled);
    bind<DictationHotkey>(dictationHotkey_, [this](const DictationHotkey&) {
        defaults_.set(Key::dictationHotkey, dictationHotkey_.get().rawValue());
    });
    bind<LongDictationShortcut>(longDictationShortcut_, [this](const LongDictationShortcut&) {
        defaults_.set(Key::longDictationShortcut, longDictationShortcut_.get().rawValue());
    });
    storeBool(dictationKeepsClipboard_, Key::dictationKeepsClipboard);
    bind<DictationMicrophonePolicy>(dictationMicrophonePolicy_, [this](const DictationMicrophonePolicy&) {
        defaults_.set(Key::dictationMicrophonePolicy, toString(dictationMicrophonePolicy_.get()));
    });
    storeBool(dictationKeepsHistory_, Key::dictationKeepsHistory);
    storeBool(autoRecordEnabled_, Key::autoRecordEnabled);
    storeBool(autoStopEnabled_, Key::autoStopEnabled);
    storeBool(watchZoom_, Key::watchZoom);
    storeBool(watchTelemost_, Key::watchTelemost);
    storeBool(watchMeet_, Key::watchMeet);
    storeBool(watchTeams_, Key::watchTeams);
    storeBool(watchDiscord_, Key::watchDiscord);
    storeBool(setupCompleted_, Key::setupCompleted);
    // Choosing a retention also answers the pending notice. Both stored forms are written together
    // so that they agree.
    bind<AudioRetention>(audioRetention_, [this](const AudioRetention&) {
        const AudioRetention retention = audioRetention_.get();
        defaults_.set(Key::audioRetention, toString(retention));
        defaults_.set(Key::keepAudioAfterProcessing, keepsAudioAfterProcessing(retention));
        if (audioRetentionNoticePending_.get())
            acknowledgeAudioRetentionNotice();
    });
    bind<bool>(audioRetentionNoticePending_, {});
    storePath(recordingsFolderPath_, Key::recordingsFolderPath);
    storeBool(sendCrashReports_, Key::sendCrashReports);
    bind<std::string>(serverURL_, [this](const std::string& previous) { handleServerURLChange(previous); });

    // Announced like every assignment, never stored.
    bind<bool>(callDetectionAccessibilityMissing_, {});
    bind<bool>(callDetectionAutomationDenied_, {});
    bind<PairingMethod>(pairingMethod_, {});
    bind<DeviceTokenState>(deviceTokenState_, {});
    bind<bool>(isPaired_, {});
}

// Accepts or undoes an address that was already assigned. When a plain http address that is not
// loopback replaces an https one, the error is logged and set(previous) calls this handler again;
// that inner call stores the https address and updates the pairing method, and the outer call
// returns.
void SettingsManager::handleServerURLChange(const std::string& previous) {
    // A pinned address is neither checked nor stored, so it cannot overwrite the user's own.
    if (!isServerPinned_) {
        const std::string address = serverURL_.get();
        const bool acceptable = address.starts_with("https://") || AppConstants::isLoopbackHTTPURL(address);
        if (acceptable) {
            defaults_.set(Key::serverURL, address);
        } else if (!revertingServerURL_) {
            logger_.error("serverURL rejected: must use https:// (got %s) — reverting", address);
            // The restored address is handled as an assignment of its own; when it is unusable too it
            // stays without being stored.
            revertingServerURL_ = true;
            // The flag stops the restore from being refused in turn, which would bounce between
            // two bad addresses without end.
            serverURL_.set(previous);
            revertingServerURL_ = false;
            return;
        }
    }
    resolveCurrentPairingMethod();
}

void SettingsManager::resolveCurrentPairingMethod() {
    pairingMethod_.set(resolvePairingMethod(defaults_, serverURL_.get()));
}

// --- Derived values ---

AppShortcut SettingsManager::shortcut(ShortcutAction action) const {
    switch (action) {
    case ShortcutAction::record:
        return recordShortcut_.get();
    case ShortcutAction::pause:
        return pauseShortcut_.get();
    case ShortcutAction::longDictation:
        // A long dictation shortcut may have no standalone form; the default is answered then.
        return longDictationShortcut_.get().standaloneShortcut().value_or(
            defaultShortcut(ShortcutAction::longDictation));
    }
    return defaultShortcut(action);
}

void SettingsManager::setShortcut(AppShortcut shortcut, ShortcutAction action) {
    switch (action) {
    case ShortcutAction::record:
        recordShortcut_.set(shortcut);
        return;
    case ShortcutAction::pause:
        pauseShortcut_.set(shortcut);
        return;
    case ShortcutAction::longDictation:
        longDictationShortcut_.set(LongDictationShortcut::standalone(shortcut));
        return;
    }
}

bool SettingsManager::isBlankUserName(std::string_view name) {
    return text::trimmed(name, text::CharacterSet::whitespaces).empty();
}

// While the token store is unavailable isPaired_ is false, so the app is not ready then even if a
// token exists.
bool SettingsManager::isReady() const {
    return !isBlankUserName(userName_.get()) && isPaired_.get();
}

std::optional<std::string> SettingsManager::serverURLProblem() const {
    return AppConstants::serverURLProblem(serverURL_.get());
}

// A missing value and one that is not a number both mean no grace time. Parts of a second finer
// than Date's own tick are cut off by the cast.
std::optional<Date> SettingsManager::audioRetentionGraceUntil() const {
    auto value = defaults_.object(Key::audioRetentionGraceUntil);
    if (!value)
        return std::nullopt;
    auto seconds = value->numberValue();
    if (!seconds)
        return std::nullopt;
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(*seconds)));
}

// The end itself counts as passed: with a grace time of 1000, 999 answers false and 1000 answers
// true. With none on record cleanup may start at once.
bool SettingsManager::audioCleanupMayStart(Date now) const {
    auto graceUntil = audioRetentionGraceUntil();
    return !graceUntil || now >= *graceUntil;
}

void SettingsManager::acknowledgeAudioRetentionNotice() {
    assertOnMainQueue();
    // The setting and its key are cleared separately, since this setting's handler stores nothing.
    audioRetentionNoticePending_.set(false);
    defaults_.set(Key::audioRetentionNoticePending, false);
}

bool SettingsManager::launchAtLoginDefaultApplied() const {
    return defaults_.boolForKey(Key::launchAtLoginDefaultApplied);
}

void SettingsManager::setLaunchAtLoginDefaultApplied(bool applied) {
    assertOnMainQueue();
    defaults_.set(Key::launchAtLoginDefaultApplied, applied);
}

std::string SettingsManager::installId() {
    return InstallIdentity::current(defaults_);
}

// --- Device token ---

std::string SettingsManager::serverKey(std::string_view serverURL) {
    // Removes one final slash at most: "x/" becomes "x" and "x//" becomes "x/". Other differences,
    // such as letter case, still make separate keys.
    if (serverURL.ends_with('/'))
        serverURL.remove_suffix(1);
    return std::string(serverURL);
}

// Follows the current address, so a method that suspends takes the name once beforehand and keeps
// it.
std::string SettingsManager::deviceTokenAccount() const {
    return DeviceTokenAccount::account(serverURL_.get(), bindsTokenToServer_);
}

std::vector<std::string> SettingsManager::pendingForgetAccounts() const {
    return readPendingForgets(defaults_);
}

// Decides in three steps whether the Mac is paired: retry the deletes still owed, probe for a
// token, then read it. Each store access is a closure run on the token queue, and its result is
// applied here, where the settings require the main queue.
Task<KeychainLoadResult> SettingsManager::resolveDeviceToken() {
    assertOnMainQueue();
    // Compared again after the read to see whether a forget came in during a suspension.
    const std::uint64_t forgetsBefore = forgetCount_;
    const std::string account = deviceTokenAccount();
    std::optional<std::string> legacyAccount;
    if (legacyAdoptionPending_)
        legacyAccount = std::string(DeviceTokenAccount::legacyAccount);

    // A token the user forgot (or the server revoked) must be gone before anything reads the store,
    // or it would pair the Mac again by itself.
    std::vector<std::string> stillForgotten;
    if (const auto pending = pendingForgetAccounts(); !pending.empty()) {
        auto retry = [store = tokenStore_, pending] {
            std::vector<DeleteOutcome> outcomes;
            for (const std::string& name : pending)
                outcomes.push_back({name, removeToken(*store, name)});
            return outcomes;
        };
        const std::vector<DeleteOutcome> outcomes = co_await TokenIO::run(tokenQueue_, std::move(retry));
        for (const DeleteOutcome& outcome : outcomes) {
            if (outcome.error) {
                logger_.error("device token: forgotten token still not deleted: %{public}s",
                              describe(outcome.error));
                stillForgotten.push_back(outcome.account);
            } else {
                logger_.info("device token: forgotten token deleted");
                removePendingForget(defaults_, outcome.account);
            }
        }
    }
    const auto isForgotten = [&](const std::string& name) {
        return std::ranges::find(stillForgotten, name) != stillForgotten.end();
    };
    // A legacy token that could not be deleted must not come back through adoption under a new
    // name.
    if (legacyAccount && isForgotten(*legacyAccount))
        legacyAccount.reset();

    // Stays this way when the read is skipped, so a token that is forgotten but still stored looks
    // absent to the app.
    KeychainLoadResult result = KeychainLoadResult::notFound();
    if (isForgotten(account)) {
        logger_.error("device token: a forgotten token is still stored; it is not used");
    } else {
        // The probe asks only whether an entry exists, so the app can show as paired before the
        // token is read. The read below then confirms or corrects it. Once a state is known the
        // probe is skipped.
        if (deviceTokenState_.get() == DeviceTokenState::unknown()) {
            auto probe = [store = tokenStore_, account] { return store->presence(account); };
            const KeychainPresence presence = co_await TokenIO::run(tokenQueue_, std::move(probe));
            if (presence == KeychainPresence::present()) {
                deviceTokenState_.set(DeviceTokenState::present());
                isPaired_.set(true);
            }
        }
        auto read = [store = tokenStore_, account, legacyAccount] {
            return readToken(*store, account, legacyAccount);
        };
        result = co_await TokenIO::run(tokenQueue_, std::move(read));
        // Only a found token has to be thrown away, as the other results pair nothing. A count of
        // 0 before and 1 now turns found into not found.
        if (forgetCount_ != forgetsBefore && result.isFound()) {
            // The device was forgotten meanwhile; its delete follows this read on the token queue.
            result = KeychainLoadResult::notFound();
        }
    }

    apply(result);
    // A store that cannot be read settles nothing about the old token, so adoption stays open for
    // the next attempt. Found and not found both close it.
    if (result.kind == KeychainLoadResult::Kind::unavailable)
        logger_.error("device token: Keychain unavailable");
    else
        markLegacyAdoptionDecided();
    co_return result;
}

// Prefers the account's own token and falls back on the legacy one, which it moves to the new
// name. Runs on the token queue, so it works only on its arguments.
KeychainLoadResult SettingsManager::readToken(DeviceTokenStoring& store, const std::string& account,
                                              const std::optional<std::string>& legacyAccount) {
    KeychainLoadResult current = store.load(account);
    // An unavailable store ends here as well: adopting now could overwrite a token that exists but
    // cannot be read.
    if (current.kind != KeychainLoadResult::Kind::notFound)
        return current;
    // Equal names would make the clean-up below delete the token that was just saved.
    if (!legacyAccount || *legacyAccount == account)
        return KeychainLoadResult::notFound();
    KeychainLoadResult legacy = store.load(*legacyAccount);
    if (!legacy.isFound())
        return legacy;
    try {
        // Saved under the new name before the old entry is removed, so a stop between the two
        // still leaves a copy.
        store.save(account, legacy.token);
    } catch (const KeychainError& error) {
        if (error.kind() == KeychainError::Kind::saveFailed)
            return KeychainLoadResult::unavailable(error.status());
        return KeychainLoadResult::unavailable(adoptionSaveFailedStatus);
    } catch (...) {
        // Reported as unreadable, never as missing, so a stored token is not taken for none.
        return KeychainLoadResult::unavailable(adoptionSaveFailedStatus);
    }
    // The adopted token is used even when the old entry stays behind.
    removeToken(store, *legacyAccount);
    return legacy;
}

void SettingsManager::apply(const KeychainLoadResult& result) {
    switch (result.kind) {
    case KeychainLoadResult::Kind::found: {
        deviceTokenState_.set(DeviceTokenState::present());
        isPaired_.set(true);
        // The second argument is true because a token was just found. A stored false stays as it
        // is, so a setup left unfinished is not skipped.
        if (migratedSetupCompleted(storedBool(defaults_, Key::setupCompleted), true, userName_.get()))
            setupCompleted_.set(true);
        return;
    }
    case KeychainLoadResult::Kind::unavailable:
        deviceTokenState_.set(DeviceTokenState::unavailable(result.status));
        isPaired_.set(false);
        return;
    case KeychainLoadResult::Kind::notFound:
        deviceTokenState_.set(DeviceTokenState::absent());
        isPaired_.set(false);
        return;
    }
}

bool SettingsManager::migratedSetupCompleted(std::optional<bool> stored, bool isPaired,
                                             std::string_view userName) {
    // An explicit answer wins, even false. With none stored, a paired Mac with a real user name
    // counts as set up, while one whose name is only spaces does not.
    if (stored)
        return *stored;
    return isPaired && !isBlankUserName(userName);
}

// For unbound tokens the flag is left unset, so a later launch that binds them can still adopt the
// old one.
void SettingsManager::markLegacyAdoptionDecided() {
    if (!bindsTokenToServer_)
        return;
    legacyAdoptionPending_ = false;
    defaults_.set(Key::legacyTokenAdoptionDecided, true);
}

// Saves a token for the current server and marks the Mac paired only once the save succeeded. A
// failed save throws to the caller and leaves the state and the pending record alone.
Task<void> SettingsManager::storeDeviceToken(std::string token) {
    assertOnMainQueue();
    const std::uint64_t forgetsBefore = forgetCount_;
    const std::string account = deviceTokenAccount();
    // The error is returned as a value and thrown again after the await, so it surfaces in this
    // coroutine and not on the token queue.
    auto save = [store = tokenStore_, account, token = std::move(token)]() -> std::exception_ptr {
        try {
            store->save(account, token);
            return nullptr;
        } catch (...) {
            return std::current_exception();
        }
    };
    const std::exception_ptr error = co_await TokenIO::run(tokenQueue_, std::move(save));
    if (error)
        std::rethrow_exception(error);
    // A forget issued after this save deletes what it wrote and decides the state.
    if (forgetCount_ != forgetsBefore)
        co_return;
    // The new token replaced any forgotten one under this name.
    removePendingForget(defaults_, account);
    deviceTokenState_.set(DeviceTokenState::present());
    isPaired_.set(true);
    markLegacyAdoptionDecided();
}

// Not a coroutine, so everything here happens before the call returns: the app sees the Mac as
// unpaired at once, while the returned handle reports how the delete went.
TaskHandle<ForgetDeviceResult> SettingsManager::forgetDevice() {
    assertOnMainQueue();
    // Raised first, so a read or save still under way sees the change when it resumes and does not
    // pair the Mac again.
    ++forgetCount_;
    isPaired_.set(false);
    deviceTokenState_.set(DeviceTokenState::absent());

    const std::string address = serverURL_.get();
    // An address that does not parse does not stop the forget; the client is then pointed at the
    // unusable address below.
    std::optional<Url> url = Url::parse(address);
    if (!url)
        logger_.error("forgetDevice: server URL does not parse: %{public}s", address);
    // Taken before any suspension, so a later change of address cannot redirect the delete.
    const std::string account = deviceTokenAccount();

    // Recorded before the delete is tried, so that not even a crash lets the token pair the Mac again;
    // and an old token under the unbound name is no longer adopted.
    addPendingForget(defaults_, account);
    markLegacyAdoptionDecided();

    // Issued now, so it reaches the store before any token call made after this one.
    TaskHandle<std::exception_ptr> deletion = spawn(tokenQueue_, deleteOnTokenQueue(tokenStore_, account));
    Url target = url ? std::move(*url) : AppConstants::unusableServerURL();
    return spawn(mainQueue_, finishForget(std::move(deletion), account, defaults_, serverClient_,
                                          std::move(target), logger_));
}

// --- Per-server state ---

bool SettingsManager::legacyTokenEvidence(const UserDefaults& defaults, std::string_view serverURL) {
    // Collects the servers named in any of the three dictionaries; the set merges repeats. Kinds
    // are not checked, since only the keys count here.
    std::set<std::string> servers;
    for (const std::string* key :
         {&Key::instanceModeByServer, &Key::maxPairingByServer, &Key::maxBotLinkByServer})
        if (auto dictionary = defaults.dictionaryForKey(*key))
            for (const auto& [server, value] : *dictionary)
                servers.insert(server);
    // The current server must be the only one: {x} with the address "x/" gives true, {x, y} gives
    // false because the token could belong to either, and an empty set gives false for lack of
    // proof.
    return servers == std::set<std::string>{serverKey(serverURL)};
}

PairingMethod SettingsManager::resolvePairingMethod(const UserDefaults& defaults,
                                                    std::string_view serverURL) {
    std::optional<bool> flag;
    if (auto entry =
            perServerEntry(defaults, Key::maxPairingByServer, DefaultsValue::Kind::boolean, serverURL))
        flag = *entry->getIf<bool>();
    // The qualifier is needed: inside the class the plain name finds the member, which hides the
    // free function.
    return velnor::resolvePairingMethod(flag);
}

std::optional<std::string> SettingsManager::serverInstanceMode() const {
    if (auto entry = perServerEntry(defaults_, Key::instanceModeByServer, DefaultsValue::Kind::string,
                                    serverURL_.get()))
        return *entry->getIf<std::string>();
    return std::nullopt;
}

std::optional<std::string> SettingsManager::serverMaxBotLink() const {
    if (auto entry =
            perServerEntry(defaults_, Key::maxBotLinkByServer, DefaultsValue::Kind::string, serverURL_.get()))
        return *entry->getIf<std::string>();
    return std::nullopt;
}

// Reads the dictionary, changes one entry and writes all of it back, so other servers keep theirs.
// If the stored one was dropped for a wrong kind, the new one starts empty. An empty value erases
// the entry, which makes it unknown again.
void SettingsManager::storePerServer(std::optional<DefaultsValue> value, const std::string& key,
                                     std::string_view server) {
    DefaultsDictionary dictionary =
        perServerDictionary(defaults_, key, perServerKind(key)).value_or(DefaultsDictionary{});
    if (value)
        dictionary[serverKey(server)] = std::move(*value);
    else
        dictionary.erase(serverKey(server));
    defaults_.set(key, std::move(dictionary));
}

// The server is passed in, so an answer that arrives after a change of address is still filed
// under the server it came from.
void SettingsManager::rememberInstanceMode(const std::optional<std::string>& mode, std::string_view server) {
    assertOnMainQueue();
    std::optional<DefaultsValue> value;
    if (mode)
        value = DefaultsValue(*mode);
    storePerServer(std::move(value), Key::instanceModeByServer, server);
    // There is no Setting behind this value, so nothing else would tell observers about it.
    announceWillChange();
}

// Stores both parts before the method is resolved again. For a server other than the current one
// the stored entries change but the resolved method stays the same.
void SettingsManager::rememberMaxPairing(std::optional<bool> maxPairing,
                                         const std::optional<std::string>& botLink, std::string_view server) {
    assertOnMainQueue();
    std::optional<DefaultsValue> flag;
    if (maxPairing)
        flag = DefaultsValue(*maxPairing);
    storePerServer(std::move(flag), Key::maxPairingByServer, server);

    std::optional<DefaultsValue> link;
    // A link of only whitespace is stored as empty text, not removed.
    if (botLink)
        link = DefaultsValue(text::trimmed(*botLink, text::CharacterSet::whitespacesAndNewlines));
    storePerServer(std::move(link), Key::maxBotLinkByServer, server);

    // Assigning the method also announces the change, which covers the bot link too.
    resolveCurrentPairingMethod();
}

} // namespace velnor
