#include "App/HostPlatform.hpp"

#include "Platform/Host/CurlHttpTransport.hpp"
#include "Platform/Host/HostAudioDeviceDirectory.hpp"
#include "Platform/Host/HostFileSystem.hpp"
#include "Platform/Host/HostVolumeRoots.hpp"
#include "Platform/Host/XdgSystemFolders.hpp"
#include "Platform/Sim/SimulatedKeychain.hpp"
#include "Support/Clock.hpp"

namespace velnor {

HostPlatform::HostPlatform()
    : folders_(std::make_unique<XdgSystemFolders>())
    , fileSystem_(std::make_unique<HostFileSystem>())
    , volumeRoots_(std::make_unique<HostVolumeRoots>(folders_->userName()))
    , http_(std::make_unique<CurlHttpTransport>())
    , audioDevices_(std::make_unique<HostAudioDeviceDirectory>())
    , keychain_(std::make_shared<sim::SimulatedKeychain>()) {}

HostPlatform::~HostPlatform() = default;

AppPlatform HostPlatform::platform() const {
    return AppPlatform{
        .bundle = BundleInfo::main(),
        .clock = SystemClock::instance(),
        .folders = *folders_,
        .fileSystem = *fileSystem_,
        .volumeRoots = *volumeRoots_,
        .http = *http_,
        .audioDevices = *audioDevices_,
        .keychain = keychain_,
    };
}

} // namespace velnor
