/*
 * Puts a DictationRecorder on a manual scheduler, with scripted audio in front of it and real clip
 * files behind it. File creation passes from the recorder through a hook, then a fault injector,
 * then the sndfile service, so a test can act or fail between them. The recorder's notices end as
 * counters and lists in the fixture, and log events go to a file in the temporary home, read back
 * by name. A test delivers buffers through the newest live engine and advances the scheduler to
 * let due work run.
 */
#pragma once

#include "Dictation/DictationRecorder.hpp"
#include "Dictation/Fixtures/ScriptedDictationAudio.hpp"
#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Audio/SndfileExtAudioFile.hpp"
#include "Platform/Sim/FaultInjectingExtAudioFileService.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/LogTestHelpers.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/ManualScheduler.hpp"

#include <gtest/gtest.h>

namespace velnor::testing {

// A file service that lets a test act at the moment a clip file is being created (a configuration
// change or a disarm arriving while a start is under way).
class HookedFileService final : public ExtAudioFileService {
public:
    explicit HookedFileService(ExtAudioFileService& real)
        : real_(real) {}
    CreatedExtAudioFile create(const std::filesystem::path& path, AudioFileType type,
                               const AudioStreamDescription& dataFormat, bool eraseExisting,
                               unsigned mode) override {
        // Noted before the call below, so the list also holds paths whose creation then fails.
        created.push_back(path);
        // Runs on the creating thread before the file exists, so whatever it does lands in the
        // middle of the recorder's start.
        if (beforeCreate)
            beforeCreate();
        return real_.create(path, type, dataFormat, eraseExisting, mode);
    }
    std::function<void()> beforeCreate;
    std::vector<std::filesystem::path> created;

private:
    ExtAudioFileService& real_;
};

// The structured records written while it lives, read back by name.
class RecordedEvents {
public:
    explicit RecordedEvents(const std::filesystem::path& file)
        : writer_(options(file), SystemClock::instance(), "com.velnor.tests.dictation.recorder.vellog") {}
    ~RecordedEvents() { installed_.reset(); }

    std::vector<VelLog::Context> contexts(std::string_view name) {
        // Records must be in the file before it is read. A flush that does not finish in 30
        // seconds fails the test, but the reading goes on.
        EXPECT_TRUE(writer_.flush(std::chrono::seconds(30)));
        std::vector<VelLog::Context> found;
        // An event without a context yields an empty one, so count() still counts it.
        for (const auto& event : readLogEvents(*writer_.file()))
            if (event.event == name)
                found.push_back(event.context.value_or(VelLog::Context{}));
        return found;
    }
    std::size_t count(std::string_view name) { return contexts(name).size(); }

private:
    static VelLogWriter::Options options(const std::filesystem::path& file) {
        VelLogWriter::Options o;
        o.file = file;
        // Raised so that the per-window limit does not swallow records a test wants to count.
        o.limits.perWindow = 100000;
        return o;
    }
    VelLogWriter writer_;
    // Declared after writer_, because its initialiser needs the finished writer.
    std::optional<VelLog::ScopedWriter> installed_{std::in_place, writer_};
};

// A recorder on mock time over the scripted audio system, writing real clip files into a private
// folder.
class RecorderRig : public ::testing::Test {
protected:
    using Options = DictationRecorder::Options;

    // SetUp() calls this with defaults; a test that needs other options calls it again, which
    // replaces the recorder and sets the handlers anew.
    void make(Options options = {}) {
        if (!options.pause)
            options.pause = [this](Duration d) {
                // A pause notes its length and moves mock time on, so it returns at once while
                // work due in that span still runs.
                pauses.push_back(d);
                scheduler.advance(d);
            };
        recorder = DictationRecorder::create(audio, hooked, folder, {rebuild, callbacks, utility},
                                             std::move(options));
        recorder->onAutoStop = [this] { ++autoStops; };
        recorder->onWriteFailure = [this] { ++writeFailures; };
        recorder->onDeviceChange = [this] {
            ++deviceChanges;
            // Cleared by a test that wants the recorder to carry on after the notice.
            if (stopOnDeviceChange)
                recorder->stop();
        };
        recorder->onReArmed = [this](bool ok) { reArmed.push_back(ok); };
    }
    void SetUp() override { make(); }
    // The recorder goes while the audio, files and executors it was given still exist.
    void TearDown() override { recorder.reset(); }

    ScriptedDictationAudio::Engine& engine() {
        auto* e = audio.current();
        EXPECT_TRUE(e);
        return *e;
    }
    // A buffer of `channels` planar float channels; channel c holds value + c.
    static PcmBuffer buffer(double rate, std::uint32_t channels, std::uint32_t frames, float value) {
        auto b = *PcmBuffer::make(AudioStreamDescription::float32(rate, channels), frames);
        b.setFrameLength(frames);
        // With value 0.5 and two channels, channel 0 holds 0.5 and channel 1 holds 1.5, which
        // tells them apart in a recording.
        for (std::uint32_t c = 0; c < channels; ++c)
            for (std::uint32_t i = 0; i < frames; ++i)
                b.floatChannel(c)[i] = value + float(c);
        return b;
    }
    void deliver(float value, std::uint32_t frames = 512) {
        // Follows the snapshot and not input.tapFormat; a test that sets a tap format has to build
        // its own buffer.
        const auto& in = audio.input.snapshot;
        engine().deliver(buffer(in.hwRate, in.hwChannels, frames, value));
    }
    // The samples of a clip file.
    static std::vector<float> samples(const std::filesystem::path& path) {
        auto reader = openAudioFile(path);
        std::vector<float> out;
        // An empty clip returns here, before a buffer of zero frames is asked for.
        if (reader->length() == 0)
            return out;
        auto b = *PcmBuffer::make(reader->processingFormat(), std::uint32_t(reader->length()));
        reader->read(b, std::uint32_t(reader->length()));
        // First channel only, and as many frames as were really read.
        out.assign(b.floatChannel(0), b.floatChannel(0) + b.frameLength());
        return out;
    }
    std::vector<std::filesystem::path> clipsOnDisk() const {
        std::vector<std::filesystem::path> found;
        // Iterating a folder that does not exist would throw.
        if (std::filesystem::exists(folder.path))
            for (const auto& entry : std::filesystem::directory_iterator(folder.path))
                found.push_back(entry.path());
        return found;
    }

    // The order matters: the members below are built from those above, as events from home, the
    // executors from scheduler, and hooked from faults from realFiles.
    TempHome home;
    CaptureLogSink log;
    ScopedDefaultLogSink installedLog{log};
    RecordedEvents events{home.root() / "velnor.log"};
    ManualScheduler scheduler;
    Executor& rebuild = scheduler.makeExecutor("com.velnor.dictation.rebuild");
    Executor& callbacks = scheduler.makeExecutor("com.velnor.dictation.callbacks");
    Executor& utility = scheduler.makeExecutor("utility");
    ScriptedDictationAudio audio;
    SndfileExtAudioFileService realFiles;
    sim::FaultInjectingExtAudioFileService faults{realFiles};
    HookedFileService hooked{faults};
    DictationClipFolder folder{home.path() / "caches" / "dictation"};
    std::vector<Duration> pauses;
    int autoStops = 0;
    int writeFailures = 0;
    int deviceChanges = 0;
    bool stopOnDeviceChange = true;
    std::vector<bool> reArmed;
    std::shared_ptr<DictationRecorder> recorder;
};

} // namespace velnor::testing
