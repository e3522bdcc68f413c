#pragma once

#include "Support/Published.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velnor {

class Menu;

// A key that chooses a menu item while its menu is open, shown beside the title.
struct KeyEquivalent {
    std::string key; // one character, lower case
    bool command = true;
    bool control = false;
    bool option = false;
    bool shift = false;
    bool operator==(const KeyEquivalent&) const = default;
};

// One row of a menu, as the desktop's menu item: its owner keeps it and changes it in place, and the
// drawn menu follows. Main executor only.
class MenuItem {
public:
    enum class State { off, on, mixed };
    using Action = std::function<void(MenuItem&)>;

    static std::shared_ptr<MenuItem> make(std::string title, Action action = {},
                                          std::optional<KeyEquivalent> key = std::nullopt);
    static std::shared_ptr<MenuItem> separator();

    bool isSeparator() const { return separator_; }
    const std::string& title() const { return title_; }
    void setTitle(std::string title);
    const std::optional<KeyEquivalent>& keyEquivalent() const { return key_; }
    void setKeyEquivalent(std::optional<KeyEquivalent> key);
    // An item without an action cannot be chosen, as the desktop disables it by itself.
    bool isEnabled() const { return enabled_ && (action_ || submenu_); }
    void setEnabled(bool enabled);
    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden);
    State state() const { return state_; }
    void setState(State state);
    const std::string& toolTip() const { return toolTip_; }
    void setToolTip(std::string toolTip);
    // Lets the owner find the row again and tests name it.
    const std::string& identifier() const { return identifier_; }
    void setIdentifier(std::string identifier);
    // A text the action reads (the full text of a shortened title).
    const std::optional<std::string>& representedText() const { return representedText_; }
    void setRepresentedText(std::optional<std::string> text);
    bool hasAction() const { return static_cast<bool>(action_); }
    void setAction(Action action);
    const std::shared_ptr<Menu>& submenu() const { return submenu_; }
    void setSubmenu(std::shared_ptr<Menu> submenu);

    // The user chose the item: runs its action when it is enabled and shown.
    void perform();

    // Called after every change of the item itself (not of its submenu).
    [[nodiscard]] Subscription observe(std::function<void()> onChange);

private:
    MenuItem() = default;
    void changed();

    bool separator_ = false;
    std::string title_;
    std::optional<KeyEquivalent> key_;
    bool enabled_ = true;
    bool hidden_ = false;
    State state_ = State::off;
    std::string toolTip_;
    std::string identifier_;
    std::optional<std::string> representedText_;
    Action action_;
    std::shared_ptr<Menu> submenu_;
    Published<std::uint64_t> revision_{0};
};

// A list of menu items with the hook that runs each time the menu is about to open. Main executor only.
class Menu {
public:
    using Items = std::vector<std::shared_ptr<MenuItem>>;

    const Items& items() const { return items_; }
    void addItem(std::shared_ptr<MenuItem> item);
    void insertItem(std::shared_ptr<MenuItem> item, std::size_t index);
    void removeItem(const std::shared_ptr<MenuItem>& item);
    void removeAllItems();
    std::shared_ptr<MenuItem> itemWithIdentifier(const std::string& identifier) const;

    // Runs before the menu is shown, each time; what it changes is what the user sees.
    void setOnWillOpen(std::function<void()> onWillOpen) { onWillOpen_ = std::move(onWillOpen); }
    void willOpen();

    // Called after items were added or removed (changes of an item are the item's own).
    [[nodiscard]] Subscription observe(std::function<void()> onChange);

private:
    void changed();

    Items items_;
    std::function<void()> onWillOpen_;
    Published<std::uint64_t> revision_{0};
};

} // namespace velnor
