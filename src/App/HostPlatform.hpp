#pragma once

#include "App/AppPlatform.hpp"

#include <memory>

namespace velnor {

class CurlHttpTransport;
class HostAudioDeviceDirectory;
class HostFileSystem;
class HostVolumeRoots;
class XdgSystemFolders;

// The host's facilities: the XDG folders, the real file system and mounts, libcurl, the sound-card
// list, the real clock and the running bundle. Linux has no Keychain, so the Keychain is an empty
// simulated one. Built once by `main`, before anything else.
class HostPlatform {
public:
    HostPlatform();
    ~HostPlatform();
    HostPlatform(const HostPlatform&) = delete;
    HostPlatform& operator=(const HostPlatform&) = delete;

    const XdgSystemFolders& folders() const { return *folders_; }
    AppPlatform platform() const;

private:
    std::unique_ptr<XdgSystemFolders> folders_;
    std::unique_ptr<HostFileSystem> fileSystem_;
    std::unique_ptr<HostVolumeRoots> volumeRoots_;
    std::unique_ptr<CurlHttpTransport> http_;
    std::unique_ptr<HostAudioDeviceDirectory> audioDevices_;
    std::shared_ptr<SecItemBackend> keychain_;
};

} // namespace velnor
