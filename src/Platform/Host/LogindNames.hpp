#pragma once

namespace velnor::LogindNames {

// logind's names on the system bus.
inline constexpr const char* destination = "org.freedesktop.login1";
inline constexpr const char* managerPath = "/org/freedesktop/login1";
inline constexpr const char* manager = "org.freedesktop.login1.Manager";
// A session's object path is this prefix, a slash and its encoded identifier.
inline constexpr const char* sessionPathPrefix = "/org/freedesktop/login1/session";
inline constexpr const char* session = "org.freedesktop.login1.Session";
// Who our inhibitor locks say holds them.
inline constexpr const char* who = "Velnor";

} // namespace velnor::LogindNames
