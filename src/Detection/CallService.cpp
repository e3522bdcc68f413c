/*
 * Gives each meeting service its user-facing name and maps a process's bundle identifier to the
 * native application it belongs to. The lookup walks a fixed table from the top and takes the
 * first prefix that fits, so the order of entries decides between overlapping ones.
 */
#include "Detection/CallService.hpp"

namespace velnor {

std::string_view displayName(CallService service) {
    switch (service) {
    case CallService::zoom:
        return "Zoom";
    case CallService::teams:
        return "Teams";
    case CallService::telemost:
        return "Телемост";
    case CallService::meet:
        return "Meet";
    case CallService::discord:
        return "Discord";
    }
    return "";
}

std::optional<NativeMatch> nativeForProcessBundleID(std::string_view processBundleID) {
    struct Entry {
        std::string_view prefix;
        CallService service;
        std::string_view bundleID;
    };
    // "teams2" before "teams": the newer client's identifier extends the older one's.
    static constexpr std::array<Entry, 6> table{{
        {"us.zoom.", CallService::zoom, "us.zoom.xos"},
        {"com.microsoft.teams2", CallService::teams, "com.microsoft.teams2"},
        {"com.microsoft.teams", CallService::teams, "com.microsoft.teams"},
        {"ru.yandex.desktop.telemost", CallService::telemost, "ru.yandex.desktop.telemost"},
        {"ru.yandex.telemost", CallService::telemost, "ru.yandex.telemost"},
        {"com.hnc.Discord", CallService::discord, "com.hnc.Discord"},
    }};
    for (const auto& entry : table) {
        if (processBundleID.starts_with(entry.prefix)) {
            // The table's own identifier is returned, not the process's: "com.hnc.Discord.helper"
            // gives "com.hnc.Discord", so an application and its helpers yield equal matches.
            return NativeMatch{entry.service, std::string(entry.bundleID)};
        }
    }
    return std::nullopt;
}

} // namespace velnor
