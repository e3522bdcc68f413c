#pragma once

#include "Platform/BundleInfo.hpp"

#include <memory>

namespace velnor {

class AudioDeviceDirectory;
class Clock;
class FileSystem;
class HttpTransport;
class SecItemBackend;
class SystemFolders;
class VolumeRoots;

// The operating-system facilities the application is built on. HostPlatform gives the host's; tests
// and the demo give simulations. Everything referenced here outlives the graph built on it.
struct AppPlatform {
    // The running application's bundle and its information keys.
    BundleInfo bundle;
    Clock& clock;
    const SystemFolders& folders;
    FileSystem& fileSystem;
    VolumeRoots& volumeRoots;
    HttpTransport& http;
    AudioDeviceDirectory& audioDevices;
    std::shared_ptr<SecItemBackend> keychain;
};

} // namespace velnor
