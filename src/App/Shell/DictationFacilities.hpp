#pragma once

#include "Dictation/DictationClipFiles.hpp"
#include "Dictation/DictationRecorder.hpp"
#include "Dictation/DictationSound.hpp"
#include "Dictation/DictationTextInserter.hpp"
#include "Dictation/HALInputDictationEngine.hpp"
#include "Dictation/SystemDictationAudio.hpp"
#include "Platform/Audio/SndfileExtAudioFile.hpp"
#include "Support/SerialQueue.hpp"

namespace velnor {

class Executor;
class StorageLocations;
class UserDefaults;
struct AppPlatform;

// What the composition root builds for dictation, the delegate's controller is made of: the audio
// system's platform (the hardware-layer engine's units and queues included), the clip files and their
// folder, the sounds, dictation's queues and the text inserter. Built once; outlives the delegate.
struct DictationFacilities {
    // The queue labels.
    static constexpr std::string_view controlQueueLabel = "com.velnor.dictation.control";
    static constexpr std::string_view focusQueueLabel = "com.velnor.dictation.focus";
    static constexpr std::string_view halListenerQueueLabel = "com.velnor.dictation.hal.listener";
    static constexpr std::string_view halCaptureQueueLabel = "com.velnor.dictation.hal.capture";
    static constexpr std::string_view defaultInputQueueLabel = "com.velnor.dictation.default-input";
    static constexpr std::string_view rebuildQueueLabel = "com.velnor.dictation.rebuild";
    static constexpr std::string_view callbacksQueueLabel = "com.velnor.dictation.callbacks";
    static constexpr std::string_view utilityQueueLabel = "com.velnor.dictation.utility";
    static constexpr std::string_view clipboardQueueLabel = "com.velnor.dictation.clipboard";

    // On the platform's serial queues (a test's scheduler in the simulations); `testHost` silences the
    // sounds and keeps the clips under the data folder. The paste key is read on `mainQueue`, the
    // clipboard's choice from `defaults`.
    DictationFacilities(const AppPlatform& platform, const StorageLocations& storage, bool testHost,
                        Executor& mainQueue, const UserDefaults& defaults);
    DictationFacilities(const DictationFacilities&) = delete;
    DictationFacilities& operator=(const DictationFacilities&) = delete;

    HALInputPlatform hal;
    DictationAudioPlatform audio;
    SndfileExtAudioFileService audioFiles;
    DictationSoundPlayer sounds;
    DictationClipFolder clipFolder;
    DictationRecorder::Queues recorderQueues;
    // Threads of their own everywhere: disarming waits for the control queue to drain.
    SerialQueue controlQueue{std::string(controlQueueLabel), Priority::userInteractive};
    SerialQueue focusQueue{std::string(focusQueueLabel), Priority::userInitiated};
    Executor& utilityQueue;
    // Puts the recognised texts into the focused field, on the platform's elements, typing and
    // clipboard; none where the desktop lacks one of the accessibility interface, the clipboard, the
    // key posting or the layout (there is no field to reach).
    std::shared_ptr<DictationTextInserter> inserter;
};

} // namespace velnor
