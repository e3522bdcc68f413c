/*
 * Each setter compares the new value with the stored one and returns early when they match;
 * otherwise it stores first and then raises a revision counter, so observers read the new value.
 */
#include "Platform/StatusItem.hpp"

namespace velnor {

StatusItem::StatusItem()
    : menu_(std::make_shared<Menu>()) {}

void StatusItem::setImage(VectorImage image) {
    if (image == image_)
        return;
    image_ = std::move(image);
    changed();
}

void StatusItem::setBadge(std::optional<StatusBadge> badge) {
    if (badge == badge_)
        return;
    badge_ = badge;
    changed();
}

void StatusItem::setToolTip(std::string toolTip) {
    if (toolTip == toolTip_)
        return;
    toolTip_ = std::move(toolTip);
    changed();
}

void StatusItem::setMenu(std::shared_ptr<Menu> menu) {
    // Null becomes a new empty menu, and since its pointer differs from the stored one, passing
    // null always notifies.
    if (!menu)
        menu = std::make_shared<Menu>();
    if (menu == menu_)
        return;
    menu_ = std::move(menu);
    changed();
}

Subscription StatusItem::observe(std::function<void()> onChange) {
    return revision_.observe([onChange = std::move(onChange)](const std::uint64_t&) { onChange(); });
}

void StatusItem::changed() {
    revision_.set(revision_.get() + 1);
}

} // namespace velnor
