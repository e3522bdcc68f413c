#pragma once

// The dictation controller from key holds to recognised texts: clips from a fake recorder, a scripted
// recogniser, recorded deliveries; everything on mock time.

#include "Dictation/DictationHotkeyMonitor.hpp"
#include "Dictation/Fixtures/DictationControllerRig.hpp"
#include "Dictation/Fixtures/FakeClipRecorder.hpp"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>

namespace velnor {

inline constexpr std::uint64_t kRightOption = 0x80000 | 0x40;
inline constexpr std::int32_t kEditor = 77;

// A WAV file of `seconds` of silence at 16 kHz, for clips whose length counts.
inline std::filesystem::path silentWav(const std::filesystem::path& path, double seconds) {
    const auto frames = static_cast<std::uint32_t>(seconds * 16000);
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out << "RIFF";
    u32(36 + frames * 2);
    out << "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    out << "data";
    u32(frames * 2);
    const std::vector<char> samples(static_cast<std::size_t>(frames) * 2, 0);
    out.write(samples.data(), static_cast<std::streamsize>(samples.size()));
    return path;
}

// Key holds on the simulated keyboard make clips (small files) that the queue hands to a scripted
// recogniser; deliveries are recorded unless a test builds the real inserter. Everything on mock time.
class DictationRecognitionTest : public DictationControllerRig {
protected:
    DictationRecognitionTest() {
        controlOnScheduler = true;
        clipRecorder = fake;
    }

    void arm() {
        make(true);
        ASSERT_EQ(state(), State::idle);
        controller->onClipQueueDrained = [this] { ++drained; };
    }
    void key(bool down) {
        keyboard.flagsChanged(61, down ? kRightOption : 0);
        scheduler.runUntilIdle();
    }
    // A held clip long enough to keep; its file.
    std::filesystem::path dictate(Duration length = std::chrono::seconds(2)) {
        key(true);
        const auto url = fake->recording();
        scheduler.advance(length);
        key(false);
        return url.value_or(std::filesystem::path());
    }
    void answer(std::size_t call, std::string text) {
        recognizer.answer(call, std::move(text));
        scheduler.runUntilIdle();
    }
    void fail(std::size_t call, std::exception_ptr error) {
        recognizer.fail(call, std::move(error));
        scheduler.runUntilIdle();
    }
    std::size_t count(DictationSound sound) { return std::ranges::count(played(), sound); }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& delivery : deliveries)
            out.push_back(delivery.text);
        return out;
    }
    std::vector<std::filesystem::path> failureBanners() {
        std::vector<std::filesystem::path> out;
        for (const auto& call : notifications.callsNamed("notifyDictationRecognitionFailed"))
            out.emplace_back(call.args.at(0));
        return out;
    }
    std::vector<std::string> notices() {
        std::vector<std::string> out;
        for (const auto& call : notifications.callsNamed("notifyDictationNotice"))
            out.push_back(call.args.at(0));
        return out;
    }
    std::vector<std::string> history() { return controller->history().get(); }

    std::shared_ptr<FakeClipRecorder> fake =
        std::make_shared<FakeClipRecorder>(home.path() / "fake-clips", scheduler);
    int drained = 0;
};

} // namespace velnor
