#include "Services/Settings/InstallIdentity.hpp"

#include "Support/UserDefaults.hpp"
#include "Support/Uuid.hpp"

#include <mutex>

namespace velnor {

namespace {

// One lock for the whole process, so the read, the creation and the store are one step even when
// callers hold different handles of the same suite.
std::mutex& identityLock() {
    static std::mutex lock;
    return lock;
}

} // namespace

std::string InstallIdentity::current(UserDefaults& defaults) {
    std::lock_guard lock(identityLock());
    const std::string key(defaultsKey);
    if (auto stored = defaults.object(key))
        if (const auto* text = stored->getIf<std::string>(); text && Uuid::parse(*text))
            return *text;
    std::string fresh = Uuid::random().toString();
    defaults.set(key, fresh);
    return fresh;
}

} // namespace velnor
