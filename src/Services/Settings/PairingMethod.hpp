#pragma once

#include <optional>
#include <string_view>

namespace velnor {

// How the current server hands out pairing codes: through the organisation's bot in the MAX
// messenger, or as a code from an administrator.
enum class PairingMethod { max, adminCode };

// "max" or "adminCode".
std::string_view toString(PairingMethod method);

// max only when the server said it pairs through the bot; adminCode when it said no or said nothing.
PairingMethod resolvePairingMethod(std::optional<bool> maxFlag);

} // namespace velnor
