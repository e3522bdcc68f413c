#pragma once

#include "Platform/ViewNode.hpp"
#include "Support/LifetimeToken.hpp"
#include "Support/Published.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class Executor;
class UpdateController;

// The update controls of the general settings: the status line, the offered version's notes, the
// permission warnings, the check, install and roll-back buttons, the progress or error line and the
// switch for automatic checks. It draws the controller's published state and its buttons start the
// controller's operations as tasks on the main queue. Main queue only.
class UpdatesSection {
public:
    struct Ids {
        static constexpr std::string_view status = "updates.status";
        static constexpr std::string_view notes = "updates.notes";
        static constexpr std::string_view permissionsWarning = "updates.permissionsWarning";
        static constexpr std::string_view rollbackNote = "updates.rollbackNote";
        static constexpr std::string_view install = "updates.install";
        static constexpr std::string_view check = "updates.check";
        static constexpr std::string_view rollback = "updates.rollback";
        static constexpr std::string_view progress = "updates.progress";
        static constexpr std::string_view autoCheck = "updates.autoCheck";
    };

    // `controller` outlives the section; the buttons' tasks run on `mainQueue`.
    UpdatesSection(UpdateController& controller, Executor& mainQueue);
    ~UpdatesSection();
    UpdatesSection(const UpdatesSection&) = delete;
    UpdatesSection& operator=(const UpdatesSection&) = delete;

    ViewNode body();
    // The install button's title.
    std::string installTitle() const;
    // Moves whenever what body() shows may have changed.
    PublishedView<std::uint64_t> revision() { return PublishedView<std::uint64_t>(revision_); }

    UpdateController& controller() { return controller_; }

private:
    void changed() { revision_.set(revision_.get() + 1); }

    UpdateController& controller_;
    Executor& mainQueue_;
    std::vector<Subscription> subscriptions_;
    Published<std::uint64_t> revision_{0};
    LifetimeToken<UpdatesSection> self_{this};
};

} // namespace velnor
