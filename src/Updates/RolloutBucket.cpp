/*
 * Turns an identity into a fixed number through its hash and compares that with the rollout
 * percentage.
 */
#include "Updates/RolloutBucket.hpp"

#include "Support/Crypto.hpp"

namespace velnor::RolloutBucket {

int bucket(std::string_view deviceID) {
    const crypto::Sha256Digest digest = crypto::sha256(deviceID);
    const std::uint32_t head = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                               (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
    // Head bytes 00 00 01 2C make 300, so bucket 0.
    return static_cast<int>(head % 100);
}

bool isIn(std::string_view deviceID, std::int64_t percent) {
    if (percent >= 100)
        return true;
    return bucket(deviceID) < percent;
}

} // namespace velnor::RolloutBucket
