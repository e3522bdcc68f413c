#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class AppEnvironment;
class MainQueue;

// The storage controller's hooks into the shell, as pure functions of their inputs.
namespace StorageHooks {

// What keeps recordings busy, so the recordings folder must not change now.
struct BusyState {
    bool recording = false;         // the meeting coordinator records
    bool startingRecording = false; // it is starting a recording
    bool stoppingRecording = false; // it is stopping one
    bool processingJobs = false;    // the processing queue holds jobs
    bool deliveringQueues = false;  // the poll worker drains the delivery queues
    bool retentionRunning = false;  // the audio-retention pass runs
};

// The first reason that applies, in the order of the fields; none when nothing is busy.
std::optional<std::string> busyReason(const BusyState& state);

// The storage controller's notice: a result or refusal to tell the user.
struct Notice {
    std::string text;
    bool isProblem = false;
};

struct MenuItem {
    bool visible = false;
    std::string title;
    std::string toolTip;

    bool operator==(const MenuItem&) const = default;
};

struct MenuItems {
    MenuItem notice;
    MenuItem fallback;

    bool operator==(const MenuItems&) const = default;
};

inline constexpr std::string_view fallbackTitle =
    "⚠ Папка записей недоступна — запись идёт в папку по умолчанию";
// Longer notice titles are cut to this many characters and "…".
inline constexpr std::size_t noticeTitleLimit = 70;

// The status menu's storage items: the notice (line breaks as spaces, cut when it has more than 70
// characters, "⚠ " in front of a problem; the full text as tool tip) and the fallback note; an item
// without its text is hidden.
MenuItems menuItems(const std::optional<Notice>& notice, const std::optional<std::string>& fallback);

} // namespace StorageHooks

// One entry of a menu model: drawn by the interface layer, inspected by tests.
struct MenuEntry {
    enum class Modifier { command, commandShift };
    std::string title;
    std::string action; // the selector the entry sends; empty for a separator
    std::string key;
    Modifier modifiers = Modifier::command;
    bool separator = false;

    static MenuEntry separatorEntry() { return {{}, {}, {}, Modifier::command, true}; }
    friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

struct MenuModel {
    std::string title;
    std::vector<MenuEntry> entries;
    friend bool operator==(const MenuModel&, const MenuModel&) = default;
};

// The application's delegate: built by the composition root on the main queue before the event loop
// runs; the loop then delivers the launch, activation requests and termination. It reaches the services
// through the environment, which outlives it.
class AppDelegate {
public:
    explicit AppDelegate(AppEnvironment& environment);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    void applicationDidFinishLaunching();
    // The main menu: only "Правка", so that text fields get undo, cut, copy, paste and select-all.
    void installEditMenu();
    const std::optional<MenuModel>& mainMenu() const { return mainMenu_; }

    // Whether a window may open by itself now: not while a recording runs (paused too), a call is
    // detected or a dictation clip is recorded. The recording, call and dictation owners report their
    // state here; atomics, since the notification manager asks from its posting thread.
    bool isUserBusy() const;
    void noteRecordingActive(bool active) { busy_->recording = active; }
    void noteCallActive(bool active) { busy_->call = active; }
    void noteDictating(bool dictating) { busy_->dictating = dictating; }
    void applicationWillTerminate();
    // Brings the application to the front (another launch asked for it).
    void activate();

    void refreshStorageMenuItems(const std::optional<StorageHooks::Notice>& notice,
                                 const std::optional<std::string>& fallback);
    const StorageHooks::MenuItems& storageMenuItems() const { return storageMenuItems_; }

private:
    void assertOnMainQueue() const;

    AppEnvironment& environment_;
    MainQueue& mainQueue_;
    StorageHooks::MenuItems storageMenuItems_;
    std::optional<MenuModel> mainMenu_;
    // Shared with the providers on the notification manager, which hold it weakly.
    struct BusyFlags {
        std::atomic<bool> recording{false};
        std::atomic<bool> call{false};
        std::atomic<bool> dictating{false};
    };
    std::shared_ptr<BusyFlags> busy_ = std::make_shared<BusyFlags>();
};

} // namespace velnor
