#pragma once

#include "Support/Url.hpp"

#include <optional>
#include <string>

namespace velnor {

// Which download addresses and digests the update machinery accepts. Pure; never fails: anything
// unacceptable gives none.
namespace UpdateURLPolicy {

// The address to download from, or none. A custom-server build takes only https on the server's own
// origin (so nothing without a server address); other builds take https anywhere and http only on
// the server's host.
std::optional<Url> allowedURL(const std::optional<std::string>& raw, const std::optional<Url>& server,
                              bool isCustomServerBuild);

// The server client's redirect rule with the server as the origin: same scheme, host (without regard
// to case) and effective port. False without a server address.
bool isSameOrigin(const Url& url, const std::optional<Url>& server);

// 64 lower-case hexadecimal digits after trimming and lower-casing, or none.
std::optional<std::string> normalizedSHA256(const std::optional<std::string>& text);

} // namespace UpdateURLPolicy

} // namespace velnor
