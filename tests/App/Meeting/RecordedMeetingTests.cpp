/*
 * Takes a meeting from sound to server: generated voices are fed to simulated devices, captured as
 * two tracks in mock time, then processed until the test server holds the result. record() has to
 * come before process(), since it replaces the tone tracks of the base fixture and sets the job's
 * duration. Two routes are covered: local recognition, which sends a transcript, and server
 * recognition, which sends the audio. serverAsr picks the route, and keepAudio decides whether the
 * tracks survive it.
 */
#include "App/Meeting/MeetingPipelineFixture.hpp"
#include "App/Meeting/SimulatedCaptureStack.hpp"
#include "Platform/Audio/AudioFileReader.hpp"
#include "Services/Storage/RecordingIdentity.hpp"
#include "Support/Async.hpp"
#include "Support/Files.hpp"
#include "Transcription/GigaAMTranscriber.hpp"
#include "Transcription/SherpaOnnxEngine.hpp"
#include "Transcription/SpeechTestSupport.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace velnor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The simulated devices play at 48 kHz and take a file's samples as they are.
constexpr int kDeviceRate = 48000;

// Raises the rate by linear interpolation, factor output samples for each input sample. With 16
// kHz input factor is 3, so neighbours 0.0 and 0.3 become 0.0, 0.1, 0.2 and then 0.3. The division
// is an integer one, so speechtest::rate has to divide 48000 evenly.
void writeDeviceSignal(const fs::path& file, const speechtest::Samples& at16k) {
    constexpr int factor = kDeviceRate / speechtest::rate;
    speechtest::Samples out(at16k.size() * factor);
    for (std::size_t i = 0; i < at16k.size(); ++i) {
        // The last sample has no neighbour to move towards, so its value is held.
        const float next = i + 1 < at16k.size() ? at16k[i + 1] : at16k[i];
        for (int k = 0; k < factor; ++k)
            out[i * factor + k] = at16k[i] + (next - at16k[i]) * float(k) / float(factor);
    }
    speechtest::writeWav(file, out, kDeviceRate, 1);
}

// The line of the transcript's text (escaped newlines included) that holds `word`.
std::string lineWith(const std::string& body, const std::string& word) {
    // Searches for the first occurrence and returns the line from its start up to the end of
    // `word`, without what follows. In `Анна: a\nони: пока` the word "пока" gives `они: пока`. A
    // missing word gives an empty string, which fails the speaker checks below.
    const auto at = body.find(word);
    if (at == std::string::npos)
        return {};
    const auto start = body.rfind("\\n", at);
    // The escaped newline is two characters, a backslash and an n, so the line begins two past it.
    const auto from = start == std::string::npos ? 0 : start + 2;
    return body.substr(from, at - from + word.size());
}

// A meeting recorded as two tracks on the simulated Mac in mock time (the microphone hears the low
// voice, the meeting app plays the bright one), then processed with the real recogniser.
class RecordedMeeting : public MeetingPipeline, protected SimulatedCaptureStack {
protected:
    RecordedMeeting() {
        using namespace speechtest;
        // The two voices sound at the same moment, from 0.5 to 2.5 s. They can be told apart by
        // track, not by time.
        writeDeviceSignal(signals / "mic.wav", joined({silence(0.5), lowVoice(2.0), silence(1.5)}));
        writeDeviceSignal(signals / "system.wav", joined({silence(0.5), brightVoice(2.0), silence(1.5)}));
        rig.audioEngine.setSignal(rig.builtIn, sim::AudioSignal::file(signals / "mic.wav"));
        tapRig.audio.setProcessSignal(TapRig::kMeetingPID, sim::AudioSignal::file(signals / "system.wav"));

        GigaAMTranscriber::Options options;
        options.modelDirectoryProvider = [] { return std::optional<fs::path>(syntheticModel()); };
        options.engine = std::make_shared<SherpaOnnxEngine>();
        transcriber =
            std::make_unique<GigaAMTranscriber>(std::move(options), inference, SystemClock::instance());
        // From here on the scripts set by the base constructor are not consulted. The pointer does
        // not own the transcriber, which the fixture keeps in a unique_ptr.
        recogniser.real = transcriber.get();
        keepAudio = false;
    }

    template <class T> T run(Task<T> task) { return rig.run(std::move(task)); }

    // Records `length` of the meeting and puts the two tracks where the job expects them.
    void record(Duration length) {
        run(engine->start(std::nullopt, home.path() / "Recordings", true));
        rig.scheduler.advance(length);
        // Read before stop(), so it is the timeline's length at the moment the stop is asked for.
        // Both tracks have to match it within 0.2 s.
        const double recorded = timeline->expectedSeconds(timeline->now());
        const auto [micTrack, systemTrack] = run(engine->stop());
        EXPECT_NEAR(trackSeconds(micTrack), recorded, 0.2);
        EXPECT_NEAR(trackSeconds(systemTrack), recorded, 0.2);
        // The base constructor has already written tones to these paths, and copy_file reports an
        // error for an existing target unless told to overwrite.
        fs::copy_file(micTrack, mic, fs::copy_options::overwrite_existing);
        fs::copy_file(systemTrack, system, fs::copy_options::overwrite_existing);
        job.duration = recorded;
        stateWith(1);
    }

    std::string clientJobID() const { return RecordingIdentity::clientJobIDForAudioURL(mic).toString(); }

    fs::path signals = home.path();
    // Declared before transcriber, which runs on it, so it is destroyed after it.
    ConcurrentQueue inference{std::string(GigaAMTranscriber::queueLabel), Priority::userInitiated};
    std::unique_ptr<GigaAMTranscriber> transcriber;
};

TEST_F(RecordedMeeting, BothVoicesReachTheServerInOneTranscript) {
    record(4500ms);

    process();

    const auto transcripts = server.transcripts();
    // Fatal, because transcripts[0] is read next. The first pipeline failure, if there is one, is
    // printed to explain a missing transcript.
    ASSERT_EQ(transcripts.size(), 1u) << (failures.empty() ? "" : failures[0]);
    const std::string& body = transcripts[0].body;
    const std::vector<std::string> parts = {"Анна:",
                                            "привет",
                                            "они:",
                                            "пока",
                                            "\"duration_seconds\":4",
                                            "\"client_job_id\":\"" + clientJobID() + "\""};
    for (const std::string& part : parts)
        EXPECT_NE(body.find(part), std::string::npos) << part << " in " << body;
    // Each voice stays on its own side.
    EXPECT_NE(lineWith(body, "привет").find("Анна:"), std::string::npos) << body;
    EXPECT_NE(lineWith(body, "пока").find("они:"), std::string::npos) << body;
    EXPECT_TRUE(fs::exists(TranscriptPersistence::transcriptURL(mic)));
    // The fixture set keepAudio to false, so after delivery the tracks and the merged file are
    // gone while the transcript stays on disk.
    for (const auto& gone : {mic, system, mergedOutputURL(mic)})
        EXPECT_FALSE(fs::exists(gone)) << gone;
    EXPECT_TRUE(failures.empty());
}

// Copies `size` bytes into the low end of a zeroed value, which reads correctly on a little-endian
// host. The bytes 80 3E 00 00 give 16000. `size` may be 4 at most, and the caller makes sure that
// the range lies inside `bytes`.
std::uint32_t littleEndian(const std::string& bytes, std::size_t offset, std::size_t size) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, size);
    return value;
}

TEST_F(RecordedMeeting, WithServerRecognitionTheServerGetsSixteenKilohertzMonoAudio) {
    serverAsr = true;
    keepAudio = true;
    record(4500ms);

    process();

    EXPECT_TRUE(recogniser.calls().empty());
    EXPECT_TRUE(server.transcripts().empty());
    const auto uploads = server.uploads();
    ASSERT_EQ(uploads.size(), 1u) << (failures.empty() ? "" : failures[0]);
    const auto& upload = uploads[0];
    EXPECT_EQ(upload.clientJobIDHeader, clientJobID());
    // About 4.5 s were recorded, and the field carries whole seconds.
    EXPECT_EQ(upload.fields.at("duration_seconds"), "4");
    ASSERT_FALSE(upload.files.empty());
    for (const testserver::FormPart& part : upload.files) {
        SCOPED_TRACE(part.name);
        const std::string& wav = part.content;
        // The plain PCM WAV header takes 44 bytes, and the fixed offsets read below all lie within
        // it.
        ASSERT_GE(wav.size(), 44u);
        EXPECT_EQ(wav.substr(0, 4), "RIFF");
        EXPECT_EQ(wav.substr(8, 4), "WAVE");
        EXPECT_EQ(littleEndian(wav, 22, 2), 1u) << "channels";
        EXPECT_EQ(littleEndian(wav, 24, 4), 16000u) << "sample rate";
        // The whole recording, not a part of it nor the 48 kHz original.
        const auto bytesPerSecond = 16000.0 * littleEndian(wav, 34, 2) / 8;
        // With 16-bit samples a second takes 16000 * 16 / 8 = 32000 bytes, so 4.5 s come to 144000
        // bytes after the header. The tolerance of 0.3 s is 9600 bytes.
        EXPECT_NEAR(double(part.size - 44) / bytesPerSecond, 4.5, 0.3);
    }
    // The marker is the sign of delivery; the tracks stay because the user keeps audio.
    const std::string marker = readFile(TranscriptPersistence::transcriptURL(mic));
    EXPECT_NE(marker.find("\"server_asr\":true"), std::string::npos) << marker;
    EXPECT_NE(marker.find("\"sent_at\""), std::string::npos) << marker;
    EXPECT_TRUE(fs::exists(mic));
    EXPECT_TRUE(fs::exists(system));
    EXPECT_TRUE(failures.empty());
}

TEST_F(RecordedMeeting, WithServerRecognitionTheTracksGoOnceUploadedUnlessAudioIsKept) {
    serverAsr = true;
    keepAudio = false;
    // Long enough to hold the whole voice, which ends at 2.5 s.
    record(3s);

    process();

    ASSERT_EQ(server.uploads().size(), 1u) << (failures.empty() ? "" : failures[0]);
    // The transcript file outlives the tracks, as it marks the recording as delivered.
    EXPECT_TRUE(fs::exists(TranscriptPersistence::transcriptURL(mic)));
    for (const auto& gone : {mic, system})
        EXPECT_FALSE(fs::exists(gone)) << gone;
    EXPECT_TRUE(failures.empty());
}

} // namespace
} // namespace velnor
