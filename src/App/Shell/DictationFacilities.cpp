/*
 * Gathers what dictation runs on: queues, audio back ends, sounds, the clip folder and the text
 * inserter. Nearly all of it is made in one initialiser list, which C++ runs in the order the
 * members are declared, so a later member may refer to an earlier one. The audio platform keeps
 * the address of hal, and the inserter gets the recorder's utility queue as its restore queue.
 * Reordering the members in the header can therefore break construction.
 */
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

std::shared_ptr<DictationTextInserter> makeInserter(const AppPlatform& platform, Executor& mainQueue,
                                                    const UserDefaults& defaults, Executor& restoreQueue) {
    const DictationPlatform& desktop = platform.dictation;
    // These four are dereferenced below, so a single missing one gives null: a desktop with a
    // pasteboard but no keyboard layout gets no inserter. Users of the inserter must test it
    // first.
    if (!desktop.elements || !desktop.pasteboard || !desktop.sessionKeys || !desktop.keyboardLayout)
        return nullptr;
    return DictationTextInserter::make({
        .elements = *desktop.elements,
        .watchers = platform.system.keyboardWatchers,
        .processKeys = desktop.processKeys,
        .pasteboard = *desktop.pasteboard,
        .keys = *desktop.sessionKeys,
        .layout = *desktop.keyboardLayout,
        .mainQueue = mainQueue,
        .defaults = defaults,
        .insertQueue = queue(platform, DictationTextInserter::queueLabel),
        .leaseQueue = queue(platform, DictationFacilities::clipboardQueueLabel),
        .restoreQueue = restoreQueue,
    });
}
} // namespace

// audio.hal points at this object's own hal, one reason copying is deleted. utilityQueue must be
// bound after recorderQueues and before the inserter, which takes it as an argument.
DictationFacilities::DictationFacilities(const AppPlatform& platform, const StorageLocations& storage,
                                         bool testHost, Executor& mainQueue, const UserDefaults& defaults)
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
    , utilityQueue(recorderQueues.utility)
    , inserter(makeInserter(platform, mainQueue, defaults, utilityQueue)) {}

} // namespace velnor
