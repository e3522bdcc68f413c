#pragma once

// The meeting services whose calls the detector recognises, and the native applications behind them.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

enum class CallService { zoom, teams, telemost, meet, discord };

// Every service, in the order the rest of the detector iterates them.
inline constexpr std::array<CallService, 5> allCallServices{
    CallService::zoom, CallService::teams, CallService::telemost, CallService::meet, CallService::discord};

// The name shown to the user ("Zoom", "Телемост" ...).
std::string_view displayName(CallService service);

// A process that belongs to a native meeting application.
struct NativeMatch {
    CallService service = CallService::zoom;
    std::string bundleID; // the application's own identifier, also for its helper processes

    friend bool operator==(const NativeMatch&, const NativeMatch&) = default;
};

// By a case-sensitive prefix test, so helper processes map to their application. Meet has no native
// application.
std::optional<NativeMatch> nativeForProcessBundleID(std::string_view processBundleID);

} // namespace velnor
