/*
 * Builds menu rows and the lists that hold them, and tells observers when either changes. Most
 * setters compare first and call changed() only for a new value; changed() raises a revision
 * counter that observe() subscribes to. The number is dropped on the way, so an observer must read
 * the item or menu again to learn what differs. Items and menus count separately: a new title
 * raises the item's revision, not that of the menu holding it.
 */
#include "Platform/Menu.hpp"

#include <algorithm>

namespace velnor {

std::shared_ptr<MenuItem> MenuItem::make(std::string title, Action action, std::optional<KeyEquivalent> key) {
    std::shared_ptr<MenuItem> item(new MenuItem());
    item->title_ = std::move(title);
    item->action_ = std::move(action);
    item->key_ = std::move(key);
    return item;
}

std::shared_ptr<MenuItem> MenuItem::separator() {
    std::shared_ptr<MenuItem> item(new MenuItem());
    item->separator_ = true;
    return item;
}

namespace {

// Assigns and reports whether anything changed, so an unchanged value redraws nothing.
template <class T> bool assign(T& field, T value) {
    if (field == value)
        return false;
    field = std::move(value);
    return true;
}

} // namespace

void MenuItem::setTitle(std::string title) {
    if (assign(title_, std::move(title)))
        changed();
}

void MenuItem::setKeyEquivalent(std::optional<KeyEquivalent> key) {
    if (assign(key_, std::move(key)))
        changed();
}

void MenuItem::setEnabled(bool enabled) {
    if (assign(enabled_, enabled))
        changed();
}

void MenuItem::setHidden(bool hidden) {
    if (assign(hidden_, hidden))
        changed();
}

void MenuItem::setState(State state) {
    if (assign(state_, state))
        changed();
}

void MenuItem::setToolTip(std::string toolTip) {
    if (assign(toolTip_, std::move(toolTip)))
        changed();
}

// Raises no revision, and neither does setRepresentedText, so observers hear of neither.
void MenuItem::setIdentifier(std::string identifier) {
    identifier_ = std::move(identifier);
}

void MenuItem::setRepresentedText(std::optional<std::string> text) {
    representedText_ = std::move(text);
}

void MenuItem::setAction(Action action) {
    // Two std::function values cannot be compared, so assign() does not fit here. Only gaining or
    // losing an action counts as a change, which can flip isEnabled(); swapping one action for
    // another stays silent.
    const bool had = static_cast<bool>(action_);
    action_ = std::move(action);
    if (had != static_cast<bool>(action_))
        changed();
}

void MenuItem::setSubmenu(std::shared_ptr<Menu> submenu) {
    if (assign(submenu_, std::move(submenu)))
        changed();
}

void MenuItem::perform() {
    // An item with just a submenu counts as enabled, so the action needs its own test: calling an
    // empty std::function throws.
    if (!isEnabled() || hidden_ || !action_)
        return;
    // The action may replace itself or drop the last reference to this item.
    auto action = action_;
    action(*this);
}

Subscription MenuItem::observe(std::function<void()> onChange) {
    return revision_.observe([onChange = std::move(onChange)](const std::uint64_t&) { onChange(); });
}

void MenuItem::changed() {
    revision_.set(revision_.get() + 1);
}

void Menu::addItem(std::shared_ptr<MenuItem> item) {
    items_.push_back(std::move(item));
    changed();
}

void Menu::insertItem(std::shared_ptr<MenuItem> item, std::size_t index) {
    // An index past the end appends: 9 in a menu of 3 items becomes 3.
    index = std::min(index, items_.size());
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
    changed();
}

void Menu::removeItem(const std::shared_ptr<MenuItem>& item) {
    // Erases every entry with this pointer, so an item added twice goes in one call and one
    // revision.
    if (std::erase(items_, item) > 0)
        changed();
}

void Menu::removeAllItems() {
    if (items_.empty())
        return;
    items_.clear();
    changed();
}

std::shared_ptr<MenuItem> Menu::itemWithIdentifier(const std::string& identifier) const {
    // The first match in menu order wins; entries are dereferenced unchecked, so none may be null.
    auto found =
        std::ranges::find_if(items_, [&](const auto& item) { return item->identifier() == identifier; });
    return found == items_.end() ? nullptr : *found;
}

void Menu::willOpen() {
    if (onWillOpen_)
        onWillOpen_();
}

Subscription Menu::observe(std::function<void()> onChange) {
    return revision_.observe([onChange = std::move(onChange)](const std::uint64_t&) { onChange(); });
}

void Menu::changed() {
    revision_.set(revision_.get() + 1);
}

} // namespace velnor
