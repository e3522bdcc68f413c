#pragma once

#include <string>
#include <string_view>

namespace velnor {

class UserDefaults;

// A stable identifier of this installation: a UUID kept in the user defaults, sent with pairing.
class InstallIdentity {
public:
    InstallIdentity() = delete;

    static constexpr std::string_view defaultsKey = "installId";

    // The stored identifier when it is a UUID (returned exactly as stored, letter case included);
    // otherwise a new upper-case UUID, stored first. Safe from any thread: concurrent first calls
    // return the same identifier. Never fails.
    static std::string current(UserDefaults& defaults);
};

} // namespace velnor
