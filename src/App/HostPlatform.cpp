#include "App/HostPlatform.hpp"

#include "Platform/Audio/SystemMicrophoneEngine.hpp"
#include "Platform/Host/CurlHttpTransport.hpp"
#include "Platform/Host/HostAudioDeviceDirectory.hpp"
#include "Platform/Host/HostCurrentAppleEvent.hpp"
#include "Platform/Host/HostFileSystem.hpp"
#include "Platform/Host/HostGlobalHotKeys.hpp"
#include "Platform/Host/HostVolumeRoots.hpp"
#include "Platform/Host/LogindPowerAssertions.hpp"
#include "Platform/Host/LogindSessionState.hpp"
#include "Platform/Host/LogindSystemPower.hpp"
#include "Platform/Host/PulseAudioEngine.hpp"
#include "Platform/Host/PulseAudioHardware.hpp"
#include "Platform/Host/PulseConnection.hpp"
#include "Platform/Host/PulseCoreAudio.hpp"
#include "Platform/Host/XdgSystemFolders.hpp"
#include "Platform/Sim/SimulatedKeychain.hpp"
#include "Support/Clock.hpp"

namespace velnor {

namespace {
std::unique_ptr<PulseConnection> connectToSoundServer() {
    if (auto connection = PulseConnection::connect({}))
        return connection;
    return PulseConnection::offline();
}

// An engine with its microphone interface, kept together for as long as the interface is held.
struct PulseMicrophone {
    PulseMicrophone(PulseConnection& connection, const AudioHardware& hardware)
        : engine(connection)
        , microphone(engine, hardware, SystemMicrophoneEngine::kReportingTapSinceMajorVersion) {}

    PulseAudioEngine engine;
    SystemMicrophoneEngine microphone;
};
} // namespace

HostPlatform::HostPlatform(Executor& main)
    : folders_(std::make_unique<XdgSystemFolders>())
    , fileSystem_(std::make_unique<HostFileSystem>())
    , volumeRoots_(std::make_unique<HostVolumeRoots>(folders_->userName()))
    , http_(std::make_unique<CurlHttpTransport>())
    , pulse_(connectToSoundServer())
    , audioHardware_(std::make_unique<PulseAudioHardware>(*pulse_))
    , coreAudio_(std::make_unique<PulseCoreAudio>(*pulse_))
    , audioDevices_(std::make_unique<HostAudioDeviceDirectory>(
          std::filesystem::path(HostAudioDeviceDirectory::defaultCardsFile), pulse_.get()))
    , keychain_(std::make_shared<sim::SimulatedKeychain>())
    , hotKeys_(std::make_unique<HostGlobalHotKeys>())
    , power_(std::make_unique<LogindSystemPower>(main))
    , session_(std::make_unique<LogindSessionState>(main))
    , appleEvent_(std::make_unique<HostCurrentAppleEvent>())
    , powerAssertions_(std::make_unique<LogindPowerAssertions>()) {}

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
        .audio =
            {
                .hardware = *audioHardware_,
                .captureDevices = *audioHardware_,
                .makeMicrophoneEngine = [pulse = pulse_.get(), hardware = audioHardware_.get()]()
                    -> std::shared_ptr<MicrophoneEngine> {
                    auto both = std::make_shared<PulseMicrophone>(*pulse, *hardware);
                    return std::shared_ptr<MicrophoneEngine>(both, &both->microphone);
                },
                .coreAudio = *coreAudio_,
            },
        .system =
            {
                .hotKeys = *hotKeys_,
                .power = *power_,
                .session = *session_,
                .appleEvent = *appleEvent_,
                .powerAssertions = *powerAssertions_,
            },
        .keychain = keychain_,
    };
}

} // namespace velnor
