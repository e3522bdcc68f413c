#include "Support/Fixtures/SimulatedPlatform.hpp"

namespace velnor {

SimulatedPlatform::SimulatedPlatform()
    : bundle(home.path() / "Velnor.app", BundleInfo::Dictionary{
                                             {"CFBundleIdentifier", std::string(bundleIdentifier)},
                                             {"CFBundleShortVersionString", std::string("2.4.1")},
                                             {"CFBundleVersion", std::string("318")},
                                             {"VelnorServerURL", std::string("https://velnor.example.org")},
                                         }) {}

AppPlatform SimulatedPlatform::platform() {
    return AppPlatform{
        .bundle = bundle,
        .clock = clock,
        .folders = home.folders(),
        .fileSystem = fileSystem,
        .volumeRoots = volumeRoots,
        .http = http,
        .audioDevices = audioDevices,
        .keychain = keychain,
    };
}

} // namespace velnor
