#pragma once

#include "Platform/ViewNode.hpp"
#include "Support/Published.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace velnor {

class LaunchAtLogin;
class NotificationCenter;

// The section "Запуск" of the general settings: the switch that makes the application a login item,
// the approval hint while the system waits for the user's consent (or the footnote otherwise) and
// the last failure in red. It reads the login item anew whenever it comes on screen and whenever the
// application becomes active, so a change made in the system's settings shows at once. Main queue only.
class LaunchAtLoginSection {
public:
    static constexpr std::string_view didBecomeActiveNotification =
        "NSApplicationDidBecomeActiveNotification";

    struct Ids {
        static constexpr std::string_view toggle = "launchAtLogin.toggle";
        static constexpr std::string_view openSettings = "launchAtLogin.openSettings";
        static constexpr std::string_view error = "launchAtLogin.error";
    };

    // `model` and `center` (where the activation is posted) outlive the section.
    LaunchAtLoginSection(LaunchAtLogin& model, NotificationCenter& center);
    ~LaunchAtLoginSection();
    LaunchAtLoginSection(const LaunchAtLoginSection&) = delete;
    LaunchAtLoginSection& operator=(const LaunchAtLoginSection&) = delete;

    void appear();
    void disappear();

    ViewNode body() const;
    // Moves whenever what body() shows may have changed.
    PublishedView<std::uint64_t> revision() { return PublishedView<std::uint64_t>(revision_); }

private:
    void changed() { revision_.set(revision_.get() + 1); }

    LaunchAtLogin& model_;
    NotificationCenter& center_;
    Subscription activation_;
    std::vector<Subscription> subscriptions_;
    Published<std::uint64_t> revision_{0};
};

} // namespace velnor
