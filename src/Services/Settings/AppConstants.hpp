#pragma once

#include "Platform/BundleInfo.hpp"
#include "Support/Url.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velnor {

// What the build fixes: the edition, the server address and label from the information keys, the rule
// for a usable server address, and the names derived from the kind of build. Members that read the
// bundle take it as an argument (the running application's by default) and read it anew on each call;
// nothing is cached but the two constants.
namespace AppConstants {

// The build is the customer edition.
inline constexpr bool isOstrineCompiled = true;
// Server address and label compiled into the build.
inline constexpr std::string_view compiledServerURL = "";
inline const std::optional<std::string> compiledServerLabel = std::nullopt;

// The server address of an edition build that has no address configured. Its scheme is our own, so
// no request can reach it; serverURLProblem() recognises it by exact comparison.
inline constexpr std::string_view noServerURL = "velnor-unset://server-url-not-configured";
// Stands in wherever an address does not parse as a URL; its scheme is our own too.
inline constexpr std::string_view unusableServerURLText = "velnor-invalid://unusable-server-url";
const Url& unusableServerURL();

// The channel the build was compiled as.
enum class CompiledChannel { production, ostrine };
inline constexpr CompiledChannel compiledChannel =
    isOstrineCompiled ? CompiledChannel::ostrine : CompiledChannel::production;

// Text of an information value: trimmed; none when absent, not text, empty, or an unexpanded build
// variable ("$(...").
std::optional<std::string> customValue(const std::optional<InfoValue>& value);
// customValue() without one trailing "/".
std::optional<std::string> customURL(const std::optional<InfoValue>& value);
// The configured server address (VelnorServerURL).
std::optional<std::string> customServerURL(const BundleInfo& bundle = BundleInfo::main());

std::string resolveServerURL(const std::optional<InfoValue>& infoValue, std::string_view compiled,
                             bool ostrine);
// The server address the application starts with.
std::string defaultServerURL(const BundleInfo& bundle = BundleInfo::main());

std::optional<std::string> resolveServerLabel(const std::optional<std::string>& customLabel,
                                              const std::optional<std::string>& customURL,
                                              const std::optional<std::string>& compiled);
// The server's name for the menu.
std::optional<std::string> serverLabel(const BundleInfo& bundle = BundleInfo::main());

bool isCustomServerBuild(const BundleInfo& bundle = BundleInfo::main());
// The server address is fixed by the build and cannot be changed in the settings.
bool serverPinnedByBuild(const BundleInfo& bundle = BundleInfo::main());

// The address parsed as a URL, or unusableServerURL() when it does not parse.
Url serverBaseURL(std::string_view address);

// "ostrine" for a custom-server build, otherwise "production".
std::string buildChannel(const BundleInfo& bundle = BundleInfo::main());

std::string dataFolderName(CompiledChannel channel, bool isCustomServerBuild);
std::string dataFolderName(const BundleInfo& bundle = BundleInfo::main());

// "localhost", "::1" (bracketed or not) or a strict dotted quad 127.x.x.x.
bool isLoopbackHost(std::string_view host);
// Plain http to a loopback host.
bool isLoopbackHTTPURL(std::string_view address);
// The message shown to the user when the address is not usable (https with a host, or plain http to
// a loopback host, is); none when it is.
std::optional<std::string> serverURLProblem(std::string_view address);

} // namespace AppConstants

} // namespace velnor
