/*
 * Joins simulated devices, output units, power and lid into the platform structs that the
 * dictation audio code takes. The fakes that model audio devices share one hardware object, so a
 * headset plugged in by a test reaches them all, and one scheduler drives their timing. Members
 * are built in declaration order and later ones hold references or pointers to earlier ones, so
 * moving a field can leave another bound to something not yet constructed.
 */
#pragma once

// Dictation's audio system on a simulated Mac: a built-in microphone and speakers, and whatever a test
// plugs in; both back ends, on the test's scheduler.

#include "Dictation/HALInputDictationEngine.hpp"
#include "Dictation/SystemDictationAudio.hpp"
#include "Platform/Audio/InputDevices.hpp"
#include "Platform/Sim/Audio/SimulatedAudioEngine.hpp"
#include "Platform/Sim/Audio/SimulatedAudioHardware.hpp"
#include "Platform/Sim/Audio/SimulatedCoreAudio.hpp"
#include "Platform/Sim/Audio/SimulatedOutputUnits.hpp"
#include "Platform/Sim/SimulatedLid.hpp"
#include "Platform/Sim/SimulatedSystemPower.hpp"
#include "Support/ManualScheduler.hpp"

#include <gtest/gtest.h>
#include <memory>

namespace velnor {

class DictationAudioRig : public ::testing::Test {
protected:
    AudioDeviceID plugHeadset(std::uint32_t channels = 1) {
        return hardware->plug({.uid = "AirPods",
                               .name = "AirPods",
                               .inputChannels = channels,
                               .outputChannels = 2,
                               .transportType = AudioTransportType::bluetooth});
    }
    std::unique_ptr<DictationAudioEngine> engine() { return audio.makeEngine(); }

    ManualScheduler scheduler;
    std::unique_ptr<sim::SimulatedAudioHardware> hardware = sim::SimulatedAudioHardware::typicalMac();
    sim::SimulatedCoreAudio coreAudio{*hardware, scheduler};
    sim::SimulatedOutputUnits units{*hardware, scheduler};
    sim::SimulatedSystemPower power{scheduler};
    sim::SimulatedLid lid;
    Executor& delivery = scheduler.makeExecutor("sim.audio.delivery");
    // The audio engines made so far, and the last of them.
    int enginesMade = 0;
    // Not owned: null until the factory below first runs, and valid only while whoever received
    // that engine keeps it.
    sim::SimulatedAudioEngine* lastEngine = nullptr;
    const AudioDeviceID builtIn = *InputDevices::audioObjectID(*hardware, "BuiltInMicrophoneDevice");
    HALInputPlatform hal{
        .units = units,
        .coreAudio = coreAudio,
        .clock = scheduler,
        .listenerQueue = scheduler.makeExecutor("com.velnor.dictation.hal.listener"),
        .captureQueue = scheduler.makeExecutor("com.velnor.dictation.hal.capture"),
    };
    DictationAudioPlatform platform{
        .devices = {*hardware, *hardware, lid},
        .capture = *hardware,
        .coreAudio = coreAudio,
        .power = power,
        .makeAudioEngine =
            [this] {
                auto made = std::make_unique<sim::SimulatedAudioEngine>(*hardware, delivery, scheduler);
                // The raw pointer has to be taken before the return hands ownership to the caller.
                lastEngine = made.get();
                ++enginesMade;
                return made;
            },
        .defaultInputQueue = scheduler.makeExecutor("com.velnor.dictation.default-input"),
        .hal = &hal,
    };
    DictationMicrophonePolicy policy = DictationMicrophonePolicy::builtInIfBluetooth;
    // DictationControllerRig passes the controller its own callback, which answers hal, so
    // changing this field affects only `audio` here.
    DictationAudioBackend backend = DictationAudioBackend::avAudioEngine;
    // The callbacks read the fields when called, not at construction, so a test can set policy or
    // backend in its body.
    SystemDictationAudio audio{platform, [this] { return policy; }, [this] { return backend; }};
};

} // namespace velnor
