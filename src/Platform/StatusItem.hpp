#pragma once

#include "Platform/Menu.hpp"
#include "Platform/VectorImage.hpp"
#include "Support/Published.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velnor {

// The application's item in the desktop's status bar: a picture, an optional badge over it, a tooltip
// and the menu it opens. Its owner changes it in place and the drawn item follows. Main executor only.
class StatusItem {
public:
    StatusItem();

    const VectorImage& image() const { return image_; }
    void setImage(VectorImage image);
    const std::optional<StatusBadge>& badge() const { return badge_; }
    void setBadge(std::optional<StatusBadge> badge);
    const std::string& toolTip() const { return toolTip_; }
    void setToolTip(std::string toolTip);
    // Never null; its will-open hook runs each time the user opens it.
    const std::shared_ptr<Menu>& menu() const { return menu_; }
    void setMenu(std::shared_ptr<Menu> menu);

    // Called after every change of the picture, badge, tooltip or menu (not of the menu's rows).
    [[nodiscard]] Subscription observe(std::function<void()> onChange);

private:
    void changed();

    VectorImage image_;
    std::optional<StatusBadge> badge_;
    std::string toolTip_;
    std::shared_ptr<Menu> menu_;
    Published<std::uint64_t> revision_{0};
};

} // namespace velnor
