/*
 * Picks the token store in two steps: standard() settles the test case and wraps the given backend
 * in a Keychain store, then make() either returns that store or puts a file store in front of it.
 * Callers see only the DeviceTokenStoring interface.
 */
#include "Services/Tokens/DeviceTokenStores.hpp"

#include "Platform/SecItemBackend.hpp"
#include "Services/Tokens/FileDeviceTokenStore.hpp"
#include "Services/Tokens/InMemoryTokenStore.hpp"
#include "Services/Tokens/KeychainTokenStore.hpp"
#include "Services/Tokens/MigratingDeviceTokenStore.hpp"
#include "Support/Clock.hpp"

#include <unistd.h>
#include <utility>

namespace velnor {

std::shared_ptr<DeviceTokenStoring> DeviceTokenStores::standard(bool runningTests,
                                                                const std::filesystem::path& dataFolder,
                                                                std::shared_ptr<SecItemBackend> keychain,
                                                                Clock& clock) {
    // Returning first keeps a test host from building any store over the given backend or the data
    // folder.
    if (runningTests)
        return std::make_shared<InMemoryTokenStore>();
    auto keychainStore =
        std::make_shared<KeychainManager>(KeychainManager::defaultService(), std::move(keychain));
    return make(storesTokenInFile, dataFolder, std::move(keychainStore), clock);
}

std::shared_ptr<DeviceTokenStoring> DeviceTokenStores::make(bool inFile,
                                                            const std::filesystem::path& directory,
                                                            std::shared_ptr<DeviceTokenStoring> keychain,
                                                            Clock& clock) {
    // On this path the directory and the clock go unused.
    if (!inFile)
        return keychain;
    // The effective user id is taken once, here, so a later change of user does not reach the
    // store.
    auto file =
        std::make_shared<FileDeviceTokenStore>(directory, static_cast<std::uint32_t>(::geteuid()), clock);
    return std::make_shared<MigratingDeviceTokenStore>(std::move(file), std::move(keychain));
}

} // namespace velnor
