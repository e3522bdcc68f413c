#pragma once

#include <cstdint>
#include <string_view>

namespace velnor {

// Where an installation falls in a staged rollout. Pure; an identity keeps its bucket for good, so
// raising the percentage only ever adds installations.
namespace RolloutBucket {

// 0 to 99: the first four bytes of the SHA-256 of the identity's UTF-8, big-endian, modulo 100.
int bucket(std::string_view deviceID);

// 100 or more includes everyone, 0 or less no one; otherwise buckets below `percent`.
bool isIn(std::string_view deviceID, std::int64_t percent);

} // namespace RolloutBucket

} // namespace velnor
