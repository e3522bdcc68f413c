#pragma once

#include "Services/Server/AppVersionInfo.hpp"
#include "Services/Server/UpdateFeed.hpp"
#include "Support/Url.hpp"
#include "Updates/UpdateAssessment.hpp"

#include <optional>
#include <string_view>

namespace velnor {

// The one decision about a feed: whether there is an update for this installation and whether it can
// be installed automatically, whether the running version is blocked, and where a roll-back would go.
// Pure: no state, no input or output, never fails; callable from any thread.
namespace UpdatePolicy {

// `deviceID`: the rollout identity (UpdateInstallID); `serverURL`: the server address of the
// settings, none when it does not parse; `keptPrevious`: the version of the kept previous copy, none
// without one; `isCustomServerBuild`: AppConstants::isCustomServerBuild, read by the caller for each
// call.
UpdateAssessment assess(const UpdateFeed& feed, const AppVersionInfo& current, std::string_view deviceID,
                        const std::optional<Url>& serverURL,
                        const std::optional<AppVersionInfo>& keptPrevious, bool isCustomServerBuild);

} // namespace UpdatePolicy

} // namespace velnor
