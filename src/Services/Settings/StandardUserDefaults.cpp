#include "Services/Settings/StandardUserDefaults.hpp"

#include "Platform/BundleInfo.hpp"
#include "Platform/Host/XdgSystemFolders.hpp"
#include "Services/TestHost.hpp"
#include "Support/Files.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace velnor {

namespace {

constexpr const char* testSuite = "velnor-tests-standard";

std::shared_ptr<DefaultsStore> makeHostStore() {
    std::filesystem::path configHome;
    if (const char* variable = std::getenv("XDG_CONFIG_HOME"); variable && variable[0] == '/')
        configHome = variable;
    else
        configHome = XdgSystemFolders().home() / ".config";
    const std::filesystem::path folder = configHome / "velnor";
    try {
        createOwnerOnlyDirectory(folder);
    } catch (...) {
        // The store reports its own failures when it saves.
    }
    return std::make_shared<JsonFileDefaultsStore>(folder, SystemClock::instance());
}

} // namespace

UserDefaults standardUserDefaults() {
    static const bool runningTests = isRunningTestsProcess();
    static const std::shared_ptr<DefaultsStore> store =
        runningTests ? std::shared_ptr<DefaultsStore>(std::make_shared<InMemoryDefaultsStore>())
                     : makeHostStore();
    if (runningTests)
        return UserDefaults(testSuite, store);
    return UserDefaults(BundleInfo::main().bundleIdentifier().value_or("com.velnor.app"), store);
}

} // namespace velnor
