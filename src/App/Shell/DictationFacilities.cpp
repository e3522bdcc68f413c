#include "App/Shell/DictationFacilities.hpp"

#include "App/Shell/AppPlatform.hpp"
#include "Platform/SystemFolders.hpp"
#include "Services/Storage/StorageLocations.hpp"

#include <unistd.h>

namespace velnor {

namespace {
Executor& queue(const AppPlatform& platform, std::string_view label) {
    return platform.serialQueue(std::string(label));
}
} // namespace

DictationFacilities::DictationFacilities(const AppPlatform& platform, const StorageLocations& storage,
                                         bool testHost)
    : hal{.units = platform.dictation.outputUnits,
          .coreAudio = platform.audio.coreAudio,
          .clock = platform.clock,
          .listenerQueue = queue(platform, halListenerQueueLabel),
          .captureQueue = queue(platform, halCaptureQueueLabel)}
    , audio{.devices = {platform.audio.hardware, platform.audio.captureDevices, platform.dictation.lid},
            .capture = platform.audio.captureDevices,
            .coreAudio = platform.audio.coreAudio,
            .power = platform.system.power,
            .makeAudioEngine = platform.dictation.makeAudioEngine,
            .defaultInputQueue = queue(platform, defaultInputQueueLabel),
            .hal = &hal}
    , sounds(DictationSoundPlayer::system(platform.dictation.sounds, testHost))
    , clipFolder{DictationClipFiles::folder(platform.folders.caches(), storage.supportBase(), testHost,
                                            static_cast<long>(::getpid()))}
    , recorderQueues{queue(platform, rebuildQueueLabel), queue(platform, callbacksQueueLabel),
                     queue(platform, utilityQueueLabel)}
    , utilityQueue(recorderQueues.utility) {}

} // namespace velnor
