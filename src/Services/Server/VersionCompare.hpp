#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace velnor {

// The numeric reading of version texts. Pure; callable from any thread.
namespace VersionCompare {

// The numeric components: leading white space skipped, then digit runs separated by single dots;
// the first other character, an empty run or a second dot in a row ends the reading. A run too large
// for 64 bits counts as 0. Never empty: a text without a leading number gives [0].
std::vector<std::int64_t> parse(std::string_view text);

// -1 when `a` is older than `b`, 0 when numerically equal (missing components count as 0), 1 when newer.
int compare(std::string_view a, std::string_view b);

} // namespace VersionCompare

} // namespace velnor
