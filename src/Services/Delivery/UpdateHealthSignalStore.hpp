#pragma once

#include "Support/UserDefaults.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velnor {

// The update health signal the next poll reports to the server: the version the application was
// updated from and the one it was rolled back from, kept in the standard user defaults until a poll
// has carried them. The update machinery writes them; the poll worker reads and clears them.
class UpdateHealthSignalStore {
public:
    static constexpr std::string_view updatedFromKey = "updateSignal.updatedFrom";
    static constexpr std::string_view rolledBackFromKey = "updateSignal.rolledBackFrom";

    struct Signal {
        std::optional<std::string> updatedFrom;
        std::optional<std::string> rolledBackFrom;
        bool empty() const { return !updatedFrom && !rolledBackFrom; }
        friend bool operator==(const Signal&, const Signal&) = default;
    };

    explicit UpdateHealthSignalStore(UserDefaults defaults)
        : defaults_(std::move(defaults)) {}

    // The shared instance: over the standard user defaults the composition root installed.
    static UpdateHealthSignalStore shared();

    // The stored texts; a value that is not text counts as absent.
    Signal pending() const;
    // Removes each sent value's key, but only while it still holds the text that was sent, so a newer
    // signal written meanwhile survives.
    void clear(const Signal& sent) const;

private:
    UserDefaults defaults_;
};

} // namespace velnor
