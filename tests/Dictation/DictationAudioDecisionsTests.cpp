/*
 * Checks the small decisions around dictation audio, mostly as tables of inputs and expected
 * answers. An input snapshot decides whether the armed recording graph can be reused, must be
 * rebuilt or has no input, and that plan in turn decides whether a configuration change is merely
 * an echo. The other tests cover the choice of engine and microphone, the failure cue, the sound
 * player and the cancel-once handle. No audio device is needed, since every snapshot and candidate
 * is made by hand. Where several rules could apply, the rows also fix which one wins.
 */
#include "Dictation/DictationAudioBackend.hpp"
#include "Dictation/DictationInput.hpp"
#include "Dictation/DictationMicrophoneSelector.hpp"
#include "Dictation/DictationObservation.hpp"
#include "Dictation/DictationSound.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace velnor {
namespace {

using Kind = DictationInputKind;
using Plan = DictationColdStartPlan;
using Reason = DictationRebuildReason;

// The parameters are not in the order of the snapshot's fields: the hardware rate comes second
// here and the device rate last. So mic(100, 44100) changes only the hardware rate and leaves the
// device rate at 48000.
DictationInputSnapshot mic(AudioDeviceID device = 100, double hwRate = 48000, std::uint32_t channels = 1,
                           double deviceRate = 48000, Kind kind = Kind::builtIn) {
    return {device, deviceRate, hwRate, channels, kind};
}

TEST(DictationInputTest, OnlyBluetoothAndUnknownInputsKeepTheLongWindow) {
    // An unknown kind is treated like Bluetooth, while "other" counts as a known kind and does not
    // keep the window.
    for (auto [kind, keeps] : std::vector<std::pair<Kind, bool>>{{Kind::builtIn, false},
                                                                 {Kind::bluetooth, true},
                                                                 {Kind::usb, false},
                                                                 {Kind::other, false},
                                                                 {Kind::unknown, true},
                                                                 {Kind::none, false}})
        EXPECT_EQ(keepsLongWindow(kind), keeps) << toString(kind);
}

TEST(DictationInputTest, ASnapshotWithoutInputLogsOnlyItsType) {
    EXPECT_EQ(mic().logFields("before"), (std::map<std::string, std::string>{{"beforeType", "builtIn"},
                                                                             {"beforeSampleRate", "48000"},
                                                                             {"beforeDeviceRate", "48000"},
                                                                             {"beforeChannels", "1"}}));
    // The fraction is cut off and not rounded: 44100.9 gives "44100", where rounding would give
    // "44101".
    EXPECT_EQ(mic(100, 44100.9, 2, 44100.5, Kind::usb).logFields("after").at("afterSampleRate"), "44100");
    // A missing device, a zero hardware rate or zero channels is each enough to count as no input,
    // whatever the other fields say. The log then leaves out the rates and the channel count.
    for (const auto& none : {mic(100, 48000, 0), mic(0), mic(100, 0), DictationInputSnapshot{}}) {
        EXPECT_FALSE(none.hasInput());
        EXPECT_EQ(none.logFields("after"), (std::map<std::string, std::string>{{"afterType", "none"}}));
    }
}

TEST(DictationInputTest, TheColdStartPlanTakesTheFirstRuleThatApplies) {
    // The order of the rules shows where two apply at once. No input wins over nothing armed, and
    // a changed device wins over a changed format: 100 at 48000 against 101 at 44100 gives
    // deviceChanged. Below these, a difference in either rate, the channels or the kind alone
    // forces a rebuild.
    const struct {
        const char* why;
        std::optional<DictationInputSnapshot> armed;
        DictationInputSnapshot current;
        Plan plan;
    } rows[] = {
        {"no input now, nothing armed", std::nullopt, mic(100, 0), Plan::noInput()},
        {"no input now, armed", mic(), mic(100, 48000, 0), Plan::noInput()},
        {"nothing armed", std::nullopt, mic(), Plan::rebuild(Reason::notBuilt)},
        {"another device, same format", mic(100), mic(101), Plan::rebuild(Reason::deviceChanged)},
        {"another device and format", mic(100), mic(101, 44100), Plan::rebuild(Reason::deviceChanged)},
        {"device rate only", mic(), mic(100, 48000, 1, 44100), Plan::rebuild(Reason::formatChanged)},
        {"hardware rate", mic(), mic(100, 44100), Plan::rebuild(Reason::formatChanged)},
        {"channels", mic(), mic(100, 48000, 2), Plan::rebuild(Reason::formatChanged)},
        {"kind", mic(), mic(100, 48000, 1, 48000, Kind::unknown), Plan::rebuild(Reason::formatChanged)},
        {"the same", mic(), mic(), Plan::reuse()},
    };
    for (const auto& row : rows)
        EXPECT_EQ(Plan::make(row.armed, row.current), row.plan) << row.why;
}

TEST(DictationInputTest, AConfigurationChangeIsAnEchoOnlyOfTheRecordersOwnBuilding) {
    // A change counts as an echo in the rows where the plan is reuse and the engine is running. An
    // open clip does not matter by itself: with reuse and a running engine the answer is true both
    // with and without one. Any plan other than reuse means a real change, even while everything
    // runs.
    const struct {
        bool clipOpen, everStarted, running;
        Plan plan;
        bool echo;
    } rows[] = {
        {true, true, true, Plan::rebuild(Reason::notBuilt), false},
        {false, false, false, Plan::noInput(), false},
        {true, true, true, Plan::reuse(), true},
        {true, true, false, Plan::reuse(), false},
        {false, false, true, Plan::reuse(), true},
        {false, true, false, Plan::reuse(), false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(DictationConfigChangeEcho::isEcho(row.clipOpen, row.everStarted, row.running, row.plan),
                  row.echo)
            << row.clipOpen << row.everStarted << row.running;
}

TEST(DictationAudioBackendTest, OnlyAudioEngineInAnyCaseLeavesTheHardwareLayerEngine) {
    // The comparison ignores case but does not trim, so " avaudioengine" with its leading space
    // falls back to hal, as do an empty, an unknown and an absent value.
    const std::vector<std::pair<std::optional<std::string>, DictationAudioBackend>> rows{
        {std::nullopt, DictationAudioBackend::hal},
        {"hal", DictationAudioBackend::hal},
        {"HAL", DictationAudioBackend::hal},
        {"coreaudio", DictationAudioBackend::hal},
        {"", DictationAudioBackend::hal},
        {"avaudioengine", DictationAudioBackend::avAudioEngine},
        {"AVAudioEngine", DictationAudioBackend::avAudioEngine},
        {" avaudioengine", DictationAudioBackend::hal},
    };
    for (const auto& [stored, backend] : rows)
        EXPECT_EQ(resolveDictationAudioBackend(stored), backend) << stored.value_or("(none)");
}

TEST(DictationSoundTest, OneFailureSoundPerPressAndASilentPlayerPlaysNothing) {
    // The cue starts out available, is used up by the first take and returns only with a new
    // press. Several failures of one press therefore share one sound.
    PressFailureCue cue;
    EXPECT_TRUE(cue.take());
    EXPECT_FALSE(cue.take());
    cue.newPress();
    EXPECT_TRUE(cue.take());

    std::vector<std::string> played;
    auto output = [&](DictationSound sound) { played.emplace_back(toString(sound)); };
    // Both players write to the same list. Each name is expected once, so a sound let through by
    // the silent player would show up as a duplicate.
    const DictationSoundPlayer silent(true, output);
    const DictationSoundPlayer audible(false, output);
    for (auto sound : {DictationSound::pop, DictationSound::morse, DictationSound::glass,
                       DictationSound::basso, DictationSound::tink}) {
        silent.play(sound);
        audible.play(sound);
    }
    EXPECT_EQ(played, (std::vector<std::string>{"Pop", "Morse", "Glass", "Basso", "Tink"}));
}

TEST(DictationObservationTest, CancelsOnceAndOnRelease) {
    int cancelled = 0;
    auto observation = std::make_unique<DictationObservation>([&] { ++cancelled; });
    observation->cancel();
    observation->cancel();
    // Releasing the handle must not cancel again after an explicit cancel. The second handle shows
    // the other way: never cancelled by hand, it cancels when its scope ends.
    observation.reset();
    EXPECT_EQ(cancelled, 1);
    {
        DictationObservation released([&] { ++cancelled; });
    }
    EXPECT_EQ(cancelled, 2);
}

TEST(DictationMicrophoneSelectorTest, ChooseFollowsItsTable) {
    using Policy = DictationMicrophonePolicy;
    using R = DictationMicChoice::Reason;
    // The ids 7, 8 and 9 differ so that a row shows which device was picked, and not just its
    // kind.
    const DictationMicCandidate headset{7, Kind::bluetooth, false};
    const DictationMicCandidate usb{8, Kind::usb, false};
    const DictationMicCandidate builtIn{9, Kind::builtIn, true};
    // Every row passes the same output kind, and each choice that is made has to carry it back
    // unchanged.
    const auto output = std::optional<Kind>(Kind::bluetooth);
    // The built-in microphone takes over only when the policy asks for it, the system input is
    // Bluetooth, the lid is open and a built-in one exists. Then device 9 replaces 7, but the
    // choice still names Bluetooth as the system's input. With the lid closed the headset stays,
    // although a built-in microphone is on offer. Without a system input there is no choice at
    // all.
    const struct {
        const char* why;
        Policy policy;
        std::optional<DictationMicCandidate> input;
        std::optional<DictationMicCandidate> internal;
        bool lidClosed;
        std::optional<DictationMicChoice> choice;
    } rows[] = {
        {"no system input", Policy::builtInIfBluetooth, std::nullopt, builtIn, false, std::nullopt},
        {"system policy", Policy::system, headset, builtIn, false,
         DictationMicChoice{7, Kind::bluetooth, R::systemPolicy, Kind::bluetooth, output}},
        {"not Bluetooth", Policy::builtInIfBluetooth, usb, builtIn, false,
         DictationMicChoice{8, Kind::usb, R::systemInputIsSafe, Kind::usb, output}},
        {"lid closed", Policy::builtInIfBluetooth, headset, builtIn, true,
         DictationMicChoice{7, Kind::bluetooth, R::lidClosed, Kind::bluetooth, output}},
        {"built-in takes over", Policy::builtInIfBluetooth, headset, builtIn, false,
         DictationMicChoice{9, Kind::builtIn, R::bluetoothInputAvoided, Kind::bluetooth, output}},
        {"no built-in", Policy::builtInIfBluetooth, headset, std::nullopt, false,
         DictationMicChoice{7, Kind::bluetooth, R::noBuiltInMicrophone, Kind::bluetooth, output}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(
            DictationMicrophoneSelector::choose(row.policy, row.input, output, row.internal, row.lidClosed),
            row.choice)
            << row.why;
}

TEST(DictationMicrophoneSelectorTest, TheChoiceLogsTheOutputOnlyWhenItIsKnown) {
    // The last field is the output kind. While it is empty, the micSystemOutput key is missing
    // altogether and does not appear with a blank value.
    DictationMicChoice choice{9, Kind::builtIn, DictationMicChoice::Reason::bluetoothInputAvoided,
                              Kind::bluetooth, std::nullopt};
    EXPECT_EQ(choice.logFields(), (std::map<std::string, std::string>{{"micChoice", "builtIn"},
                                                                      {"micReason", "bluetoothInputAvoided"},
                                                                      {"micSystemInput", "bluetooth"}}));
    choice.outputKind = Kind::usb;
    EXPECT_EQ(choice.logFields().at("micSystemOutput"), "usb");
    // The first letter goes into the highest byte: 'i' 0x69, 'm' 0x6D, 'i' 0x69, 'c' 0x63.
    EXPECT_EQ(DictationMicrophoneSelector::fourCC("imic"), 0x696D6963u);
    EXPECT_EQ(title(DictationMicrophonePolicy::system), "Как в системе");
}

} // namespace
} // namespace velnor
