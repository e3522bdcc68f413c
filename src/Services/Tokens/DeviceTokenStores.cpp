#include "Services/Tokens/DeviceTokenStores.hpp"

#include "Platform/Sim/SimulatedKeychain.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Storage/StorageLocations.hpp"
#include "Services/Tokens/FileDeviceTokenStore.hpp"
#include "Services/Tokens/InMemoryTokenStore.hpp"
#include "Services/Tokens/KeychainTokenStore.hpp"
#include "Services/Tokens/MigratingDeviceTokenStore.hpp"
#include "Support/Clock.hpp"

#include <unistd.h>
#include <utility>

namespace velnor {

std::shared_ptr<DeviceTokenStoring> DeviceTokenStores::standard() {
    // Decided before the data folder is looked up, so a test host never touches the storage layout.
    if (VelLog::isRunningTests())
        return std::make_shared<InMemoryTokenStore>();
    return standard(false, StorageLocations::shared().internalDirectory());
}

std::shared_ptr<DeviceTokenStoring> DeviceTokenStores::standard(bool runningTests,
                                                                const std::filesystem::path& dataFolder) {
    if (runningTests)
        return std::make_shared<InMemoryTokenStore>();
    auto keychain = std::make_shared<KeychainManager>(KeychainManager::defaultService(),
                                                      std::make_shared<sim::SimulatedKeychain>());
    return make(storesTokenInFile, dataFolder, std::move(keychain));
}

std::shared_ptr<DeviceTokenStoring> DeviceTokenStores::make(bool inFile,
                                                            const std::filesystem::path& directory,
                                                            std::shared_ptr<DeviceTokenStoring> keychain) {
    if (!inFile)
        return keychain;
    auto file = std::make_shared<FileDeviceTokenStore>(directory, static_cast<std::uint32_t>(::geteuid()),
                                                       SystemClock::instance());
    return std::make_shared<MigratingDeviceTokenStore>(std::move(file), std::move(keychain));
}

} // namespace velnor
