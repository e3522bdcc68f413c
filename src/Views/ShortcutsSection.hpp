#pragma once

#include "Platform/LocalKeyEvents.hpp"
#include "Platform/ViewNode.hpp"
#include "Services/Settings/AppShortcut.hpp"
#include "Services/Settings/HotkeyConflicts.hpp"
#include "Services/Shortcuts/ShortcutStatus.hpp"
#include "Support/Clock.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/Published.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velnor {

class Executor;
class HotKeyManager;
class KeyboardWatchers;
class SettingsManager;
class UserDefaults;

// The section "Сочетания клавиш" of the recording tab: the global shortcuts of recording and pause,
// each recorded by pressing a new combination into its key field (refusals explained under the row),
// restored to its default with one click, and checked: for up to two minutes presses of the shortcuts
// are counted per action instead of acted on, and afterwards each row says whether its press arrived
// or which programs may be catching it. Registration, delivery and the check's timer belong to the
// global-shortcut manager; this is its user interface. Main queue only.
class ShortcutsSection {
public:
    static constexpr std::array<ShortcutAction, 2> listedActions = {ShortcutAction::record,
                                                                    ShortcutAction::pause};
    static constexpr Duration captureTimeout = std::chrono::seconds(30);
    static constexpr Duration checkLimit = std::chrono::seconds(120);

    struct Ids {
        static std::string field(ShortcutAction action);
        static std::string reset(ShortcutAction action);
        static std::string status(ShortcutAction action);
        static constexpr std::string_view check = "shortcuts.check";
        static constexpr std::string_view summary = "shortcuts.summary";
    };

    struct Dependencies {
        Executor& mainQueue;
        SettingsManager& settings;
        HotKeyManager& manager;
        // The application's own windows' key events, where a capture reads its presses.
        LocalKeyEvents& keyEvents;
        // The system's symbolic hot keys and the keyboard's other watchers, for the conflicts.
        const UserDefaults& symbolicHotKeys;
        const KeyboardWatchers& keyboardWatchers;
        std::int32_t ownProcessId = 0;
        // Pauses the dictation key and suspends the global shortcuts while a capture runs.
        std::function<void(bool)> keyRecording;
    };

    // One status line: its colour, symbol and text.
    struct Line {
        ViewNode::Tint tint;
        std::string symbol;
        std::string text;
        bool operator==(const Line&) const = default;
    };

    explicit ShortcutsSection(Dependencies dependencies);
    ~ShortcutsSection();
    ShortcutsSection(const ShortcutsSection&) = delete;
    ShortcutsSection& operator=(const ShortcutsSection&) = delete;

    ViewNode body();
    // Moves whenever what body() shows may have changed.
    PublishedView<std::uint64_t> revision() { return PublishedView<std::uint64_t>(revision_); }

    // The section leaves the screen.
    void disappear();

    void start(ShortcutAction action);
    void stop();
    void startCheck();
    void endCheck();
    void resetCheck();

    std::optional<Line> statusLine(ShortcutAction action) const;
    std::optional<Line> checkSummary() const;

    // "а" for counts read "N раза", else "".
    static std::string plural(int count);
    // " (например, A, B)" naming the programs that may catch key presses, or "".
    static std::string suspects(const KeyboardWatchers& watchers, std::int32_t ownProcessId);

    // The view state.
    std::optional<ShortcutAction> recording() const { return recording_; }
    const std::optional<std::pair<ShortcutAction, std::string>>& message() const { return message_; }
    bool checking() const { return checking_; }
    const std::map<ShortcutAction, int>& hits() const { return hits_; }
    std::optional<ShortcutCheckEnd> lastEnd() const { return lastEnd_; }
    bool busy() const { return busy_; }
    bool monitorInstalled() const { return monitor_ != nullptr; }

private:
    using Weak = LifetimeToken<ShortcutsSection>::Weak;

    ViewNode row(ShortcutAction action);
    LocalKeyVerdict handleKeyDown(ShortcutAction action, const LocalKeyEvent& event,
                                  const std::vector<AppShortcut>& others,
                                  const std::vector<SystemShortcut>& systemShortcuts);
    void checkEnded(ShortcutCheckEnd end);
    void changed() { revision_.set(revision_.get() + 1); }

    Dependencies deps_;
    std::optional<ShortcutAction> recording_;
    std::optional<std::pair<ShortcutAction, std::string>> message_;
    std::unique_ptr<LocalKeyMonitor> monitor_;
    std::uint64_t generation_ = 0;
    bool checking_ = false;
    std::map<ShortcutAction, int> hits_;
    std::optional<ShortcutCheckEnd> lastEnd_;
    bool busy_ = false;
    std::vector<Subscription> subscriptions_;
    Published<std::uint64_t> revision_{0};
    LifetimeToken<ShortcutsSection> self_{this};
};

} // namespace velnor
