#pragma once

#include "Services/Server/AppVersionInfo.hpp"

#include <filesystem>
#include <optional>

namespace velnor {

// The version an unpacked bundle says it is, and whether that is the version offered.
namespace UpdateBundleVersion {

// "CFBundleShortVersionString" (text, trimmed of blanks but not of line breaks) and the build from
// "CFBundleVersion" when that is text holding a whole decimal number. None when the bundle's
// information dictionary is missing or unreadable or has no version text.
std::optional<AppVersionInfo> read(const std::filesystem::path& bundle);

// Throws versionMismatch unless the bundle has a version and a build, is the offered `target` (the
// build too when the offer names one) and, unless this is a roll-back, is newer than `current`.
void verify(const std::filesystem::path& bundle, const AppVersionInfo& target, const AppVersionInfo& current,
            bool isRollback);

} // namespace UpdateBundleVersion

} // namespace velnor
