/*
 * Checks how a recording travels to the server for recognition: conversion of its tracks to WAV,
 * the upload, the retry queue, and the branch that ties them together. Each fixture works in its
 * own temporary folder, and the server tests talk to a local test server, so header bytes and form
 * fields are checked as they arrive. Failures come from damaged tracks, scripted server answers,
 * an unreachable address or a fake file system that refuses chosen operations. After a run the
 * tests look at what is left: temporary files, raw audio, job state, queue entries and
 * notifications.
 */
#include "Platform/Audio/AudioFileError.hpp"
#include "Platform/Audio/AudioFileOutput.hpp"
#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Audio/AudioTestSupport.hpp"
#include "Platform/Audio/CaptureEngineError.hpp"
#include "Platform/Sim/FakeFileSystem.hpp"
#include "Services/Delivery/PendingAudioUploadQueue.hpp"
#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Services/Processing/PipelineFixture.hpp"
#include "Services/Processing/ServerRecognitionUpload.hpp"
#include "Services/Storage/RecordingJobState.hpp"
#include "Services/Storage/TranscriptPersistence.hpp"
#include "Support/FileURL.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/LogTestHelpers.hpp"
#include "Support/Fixtures/ServerFixture.hpp"
#include "Support/ManualScheduler.hpp"
#include "Support/SerialQueue.hpp"
#include "Support/Url.hpp"
#include "Support/Uuid.hpp"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace audiotest;
using testserver::Answer;
using namespace std::chrono_literals;
using Outcome = NotificationPosting::RecordingSendOutcome;

// Builds the number from its lowest byte upwards: the bytes 80 3E 00 00 give 0x80 + (0x3E << 8) =
// 16000. The size may be at most 4, because a shift by 32 or more is undefined for this type. The
// cast to unsigned char matters where char is signed: 0x80 would otherwise widen to 0xFFFFFF80 and
// spoil the higher bytes. A read past the end throws from at().
std::uint32_t littleEndian(const std::string& bytes, std::size_t at, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i)
        value |= std::uint32_t(static_cast<unsigned char>(bytes.at(at + i))) << (8 * i);
    return value;
}

// The fields of a canonical PCM WAV header that the server's recogniser relies on.
void expectUploadWavHeader(const std::string& bytes) {
    // The length check comes first because the reads below go up to offset 35. ASSERT only leaves
    // this helper, so the calling test carries on with its own checks.
    ASSERT_GE(bytes.size(), 44u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(8, 4), "WAVE");
    EXPECT_EQ(littleEndian(bytes, 20, 2), 1u);     // integer PCM
    EXPECT_EQ(littleEndian(bytes, 22, 2), 1u);     // one channel
    EXPECT_EQ(littleEndian(bytes, 24, 4), 16000u); // samples per second
    EXPECT_EQ(littleEndian(bytes, 34, 2), 16u);    // bits per sample
}

// The source tracks lie in the folder itself and the converted files in a subfolder, so a listing
// of the subfolder shows just what the conversion left behind.
class UploadConversion : public ::testing::Test {
protected:
    // The conversion expects its target folder to exist; the failure test below passes a missing
    // one and gets an error.
    UploadConversion() { fs::create_directory(temporary); }

    TempFolder folder;
    // Must stay below folder, since members are initialised in declaration order and this one is
    // built from it.
    fs::path temporary = folder / "tmp";
};

// Covers downsampling with two channels, a track already in the target format, and a track with no
// samples at all.
TEST_F(UploadConversion, AnyTrackBecomesSixteenKilohertzMonoPcm) {
    struct Case {
        double rate;
        std::uint32_t channels;
        double seconds;
    };
    // Lengths that are not whole 2-second pieces, and an empty track.
    for (const Case c : {Case{48000, 2, 5.3}, Case{16000, 1, 2.0}, Case{44100, 1, 0.0}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch, " +
                     std::to_string(c.seconds) + " s");
        const fs::path source = folder / "track.caf";
        // Each case overwrites the same source path, so the file always matches the case being
        // traced.
        writeTone(source, c.rate, c.channels, c.seconds);

        const fs::path wav = convertToUploadWAV(source, uploadSampleRate, temporary);

        EXPECT_EQ(wav.parent_path(), temporary);
        const std::string name = wav.filename().string();
        // ASSERT rather than EXPECT, because the next line cuts off 14 characters of prefix and 4
        // of suffix. On a name shorter than 18 the unsigned subtraction would wrap round.
        ASSERT_TRUE(name.starts_with("velnor-upload-") && name.ends_with(".wav")) << name;
        const std::string uuid = name.substr(14, name.size() - 18);
        EXPECT_TRUE(Uuid::parse(uuid).has_value()) << uuid;
        // Parsing and printing again must give the same text, so the name has to use the spelling
        // toString() produces, not merely one that parse() accepts.
        EXPECT_EQ(Uuid::parse(uuid)->toString(), uuid);

        expectUploadWavHeader(readFile(wav));
        const auto samples = readAll(wav);
        // One inner vector per channel, so a size of 1 confirms mono from the audio reader's side
        // as well as from the header.
        ASSERT_EQ(samples.size(), 1u);
        // 5.3 s should give 84,800 samples. The margin of 32 samples, 2 ms, leaves room for
        // resampling at the edges but not for a lost or repeated 2-second piece.
        EXPECT_NEAR(double(samples[0].size()), c.seconds * 16000, 32);
        // The empty track has no tone to measure, so its check ends with the sample count.
        if (c.seconds > 0) {
            EXPECT_NEAR(toneFrequency(samples[0], 16000), 440, 2);
            // A sine with peak 0.5 has an RMS of about 0.354. Adding two equal channels would
            // double that to about 0.707, far outside the margin.
            EXPECT_NEAR(rms(samples[0]), 0.5 / std::sqrt(2.0), 0.02); // channels averaged, not summed
        }
        fs::remove(wav);
    }
}

// A failed conversion throws one of two error types, depending on whether the reader or the
// conversion itself gave up, and in both cases the temporary folder must stay empty.
TEST_F(UploadConversion, AFailureLeavesNoFileAndSaysWhy) {
    put(folder / "notes.caf", "not audio at all");
    writeTone(folder / "good.caf", 48000, 1, 1);

    // An empty capturedText means the case expects AudioFileError with readerStatus; a filled one
    // means CaptureEngineError whose text starts that way.
    struct Case {
        const char* what;
        fs::path source;
        double rate;
        fs::path into;
        // For our own failures, the carried text's beginning; otherwise the reader's status.
        std::string capturedText;
        OSStatus readerStatus;
    };
    const Case cases[] = {
        {"missing source", folder / "gone.caf", 16000, temporary, {}, -43},
        {"not audio", folder / "notes.caf", 16000, temporary, {}, 0x7479703F}, // 'typ?'
        {"no rate", folder / "good.caf", 0, temporary, "не удалось создать формат WAV", 0},
        {"no temporary folder", folder / "good.caf", 16000, folder / "missing",
         "не удалось создать WAV файл: ", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The call must throw, so reaching ADD_FAILURE is itself a failure. An exception of some
        // third type is not caught here and fails the test through the framework.
        try {
            convertToUploadWAV(c.source, c.rate, c.into);
            ADD_FAILURE() << "converted";
        } catch (const CaptureEngineError& e) {
            // Checked before the text comparison, because starts_with accepts an empty prefix and
            // would let the wrong error type pass.
            ASSERT_FALSE(c.capturedText.empty()) << e.description();
            EXPECT_EQ(e.kind(), CaptureEngineError::Kind::systemAudioUnavailable);
            EXPECT_TRUE(e.text().starts_with(c.capturedText)) << e.text();
        } catch (const AudioFileError& e) {
            EXPECT_TRUE(c.capturedText.empty()) << e.description();
            EXPECT_EQ(e.status(), c.readerStatus);
        }
        EXPECT_TRUE(filesIn(temporary).empty());
    }
}

// Fixes the exact set of codes that count as a passing network problem. The choice matters to
// users: in the branch tests such a failure produces no failure text, while others do.
TEST(TransientNetworkErrors, OnlyTheListedUrlLoadingCodes) {
    for (const std::int64_t code : {-1001, -1003, -1004, -1005, -1006, -1008, -1009, -1011, -1018, -1019,
                                    -1020, -1021, -1200, -1201, -1202, -1206})
        EXPECT_TRUE(isTransientNetworkError(ErrorDomain::url, code)) << code;
    // Neighbours of listed codes, a cancelled request, and a listed code in another domain.
    for (const std::int64_t code : {-1000, -1002, -1007, -1010, -1012, -1017, -1022, -1203, -1205, -999, 0})
        EXPECT_FALSE(isTransientNetworkError(ErrorDomain::url, code)) << code;
    // The same numbers mean something else in other domains, so both domain and code have to
    // match.
    EXPECT_FALSE(isTransientNetworkError(ErrorDomain::posix, -1009));
    EXPECT_FALSE(isTransientNetworkError(ErrorDomain::osStatus, -1001));

    // The overload for exceptions takes domain and code from the error it holds. An exception
    // without a listed pair is not transient, even when its message happens to read "-1009".
    EXPECT_TRUE(isTransientNetworkError(
        std::make_exception_ptr(Error("нет сети", std::string(ErrorDomain::url), -1009))));
    EXPECT_FALSE(
        isTransientNetworkError(std::make_exception_ptr(CaptureEngineError::systemAudioUnavailable("x"))));
    EXPECT_FALSE(isTransientNetworkError(std::make_exception_ptr(std::runtime_error("-1009"))));
}

// Calls the enqueue step directly, without a server or a conversion. The queue and the job state
// both write through the fake file system, so a single path can be made to fail.
class AudioRetryQueue : public ::testing::Test {
protected:
    // Creates the dated folder that the job state is saved into; the audio files themselves are
    // never made, as these tests need only their paths.
    AudioRetryQueue() { fs::create_directories(mic.parent_path()); }

    TempFolder folder;
    sim::FakeFileSystem files;
    ManualScheduler scheduler;
    fs::path queueFile = folder / "pending_audio_uploads.json";
    // Built from files and scheduler, so both have to be declared above it.
    PendingAudioUploadQueue queue{queueFile, files, scheduler};
    fs::path mic = folder / "2026-12-17" / "meeting_mic.caf";
    fs::path system = folder / "2026-12-17" / "meeting_system.caf";
    Uuid jobId = Uuid::random();
    RecordingNotificationPosting notifications;
};

TEST_F(AudioRetryQueue, StoresTheUploadForTheDrain) {
    bool unwritable = false;
    // The callback is reserved for a queue that cannot be written. A successful call returns true
    // and leaves it alone.
    EXPECT_TRUE(enqueueAudioForRetry(jobId, mic, system, 95, "CLIENT-1", "ru", queue,
                                     [&](const std::string&) { unwritable = true; }));
    EXPECT_FALSE(unwritable);
    const auto entries = queue.peek();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].jobId, jobId);
    EXPECT_EQ(entries[0].micURL(), FileURL::fromPath(mic));
    EXPECT_EQ(entries[0].systemURL(), FileURL::fromPath(system));
    EXPECT_EQ(entries[0].durationSeconds, 95);
    EXPECT_EQ(entries[0].clientJobID, "CLIENT-1");
}

// When the queue cannot be saved, the audio was never handed over for a retry, so the attempt
// already counted must not be held against the recording: 2 goes back to 1.
TEST_F(AudioRetryQueue, AnUnwritableQueueShowsItsBannerAndGivesTheAttemptBack) {
    RecordingJobState state;
    state.attempts = 2;
    state.inFlight = true;
    state.save(mic, files);
    // Only the queue file refuses writes. The state file beside the recording stays writable,
    // which the handler needs to store the lowered count.
    files.fail(sim::FileOperation::write, queueFile, ENOSPC);

    EXPECT_FALSE(enqueueAudioForRetry(jobId, mic, std::nullopt, 95, "CLIENT-1", std::nullopt, queue,
                                      defaultAudioQueueUnwritableHandler(notifications, mic, files)));

    ASSERT_EQ(notifications.queueUnwritable.size(), 1u);
    EXPECT_FALSE(notifications.queueUnwritable[0].empty());
    EXPECT_TRUE(notifications.results.empty());
    const auto after = RecordingJobState::load(mic, files);
    EXPECT_EQ(after.attempts, 1);
    EXPECT_FALSE(after.inFlight);
    // Lifted before the queue is read again, so that the empty result shows that no entry was kept
    // and does not depend on the fault.
    files.clearFaults();
    EXPECT_TRUE(queue.peek().empty());
}

// Runs conversion and upload together against the test server, without job state, queue or
// notifications. Both tracks last 3.2 s but differ in channel count, so the WAVs should come out
// alike.
class UploadForRecognition : public ServerFixture {
protected:
    UploadForRecognition() {
        client = makeClient(server.baseURL(), std::string("device-token"));
        fs::create_directory(temporary);
        writeTone(mic, 48000, 1, 3.2);
        writeTone(system, 48000, 2, 3.2);
    }

    // Only builds the task; run() or failureOf() drives it to its end. The duration is passed as 3
    // although the files last 3.2 s, and the server receives "3", so this function forwards the
    // caller's number.
    Task<AudioUploadResponse> upload(std::optional<fs::path> systemTrack) {
        return uploadAudioForServerRecognition(mic, std::move(systemTrack), 3, "CLIENT-7", "ru", *client,
                                               background, temporary);
    }

    SerialQueue background{"com.velnor.test.upload-conversion"};
    fs::path temporary = folder / "tmp";
    fs::path mic = folder / "meeting_mic.caf";
    fs::path system = folder / "meeting_system.caf";
};

TEST_F(UploadForRecognition, SendsBothTracksAsUploadWavsAndCleansUp) {
    const AudioUploadResponse answer = run(upload(system));

    const auto uploads = server.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(answer.transcriptId, uploads[0].transcriptId);
    EXPECT_EQ(uploads[0].fields.at("client_job_id"), "CLIENT-7");
    EXPECT_EQ(uploads[0].fields.at("duration_seconds"), "3");
    ASSERT_EQ(uploads[0].files.size(), 2u);
    for (const auto& file : uploads[0].files) {
        SCOPED_TRACE(file.name);
        expectUploadWavHeader(file.content);
        // 44 header bytes plus 102,400 bytes of samples make 102,444. The stereo system track has
        // to give the same size as the microphone, since it is mixed down to one channel.
        EXPECT_NEAR(double(file.size), 44 + 3.2 * 16000 * 2, 200); // 32,000 bytes a second
    }
    EXPECT_TRUE(filesIn(temporary).empty());
    EXPECT_TRUE(fs::exists(mic) && fs::exists(system)); // the recording itself is not ours to remove
}

// Fails at two different points: the server answers with an error after both WAVs exist, then the
// system track cannot be converted. Neither may leave a WAV behind.
TEST_F(UploadForRecognition, EveryFailureLeavesNoTemporaryFile) {
    put(folder / "broken_system.caf", "damaged after a crash");

    server.scriptOnce("POST", "/api/v1/audio", Answer::json(500, R"({"detail":"boom"})"));
    const auto refused = failureOf(upload(system));
    ASSERT_TRUE(serverError(refused).has_value());
    EXPECT_TRUE(filesIn(temporary).empty());

    // Forgets the request of the first part, so the empty list below speaks for the second: one
    // unreadable track stops the upload before anything is sent.
    server.clearRequests();
    const auto unconvertible = failureOf(upload(folder / "broken_system.caf"));
    EXPECT_EQ(errorInfo(unconvertible).domain, ErrorDomain::osStatus); // the reader's own error
    EXPECT_TRUE(server.requests("POST", "/api/v1/audio").empty());
    EXPECT_TRUE(filesIn(temporary).empty());
}

// The whole branch against the test server, with the recording's files on a file system that can fail.
class ServerRecognitionBranch : public PipelineFixture {
protected:
    // The odd length of 95.7 s makes rounding visible: the branch must report 95, where rounding
    // to the nearest second would give 96.
    ServerRecognitionBranch() {
        fs::create_directory(temporary);
        writeTone(mic, 48000, 1, 95.7);
        writeTone(system, 48000, 2, 2);
    }

    // Runs the branch; returns the failure texts it reported.
    std::vector<std::string> process(std::optional<fs::path> systemTrack, bool keepAudio,
                                     ServerClient* through = nullptr) {
        // Filled by position, so the order must follow the fields of ServerRecognitionServices.
        // Without a client in through, the one for the test server is used.
        ServerRecognitionServices services{through ? *through : *client,
                                           persistence,
                                           files,
                                           notifications,
                                           audioQueue,
                                           scheduler,
                                           background,
                                           temporary,
                                           processorLog()};
        // Cleared before the run so that the result holds this run's texts only. The stages are
        // not cleared and add up over several runs, which the retention test relies on.
        failures.clear();
        run(uploadForServerRecognition(
            job, std::move(systemTrack), "CLIENT-9",
            [this](ProcessingJob::Stage stage) { stages.push_back(stage); }, "ru", keepAudio, services,
            [this](const std::string& text) { failures.push_back(text); }));
        return failures;
    }

    fs::path temporary = folder / "tmp";
    PendingAudioUploadQueue audioQueue{folder / "pending_audio_uploads.json", files, scheduler};
    SerialQueue background{"com.velnor.test.upload-conversion"};
};

TEST_F(ServerRecognitionBranch, AnAcceptedUploadMarksTheRecordingAndHonoursRetention) {
    // Keeping comes first because both runs use the same two tracks, and the second run deletes
    // them.
    for (const bool keepAudio : {true, false}) {
        SCOPED_TRACE(keepAudio ? "keep audio" : "delete audio");
        stateWith(1);

        EXPECT_TRUE(process(system, keepAudio).empty());

        const auto uploads = server.uploads();
        ASSERT_FALSE(uploads.empty());
        EXPECT_EQ(uploads.back().fields.at("duration_seconds"), "95"); // read from the file, fraction dropped
        EXPECT_EQ(uploads.back().files.size(), 2u);
        // The file at the transcript's path acts as a marker: it holds the server's transcript id,
        // and the job state is gone once it is there.
        const Json marker = jsonOf(TranscriptPersistence::transcriptURL(mic));
        EXPECT_EQ(marker.at("transcript_id"), uploads.back().transcriptId);
        EXPECT_FALSE(fs::exists(RecordingJobState::url(mic)));
        EXPECT_EQ(fs::exists(mic), keepAudio);
        EXPECT_EQ(fs::exists(system), keepAudio);
        EXPECT_EQ(notifications.results.back(),
                  (RecordingNotificationPosting::Result{job.id, job.createdAt, Outcome::sent()}));
        EXPECT_TRUE(audioQueue.peek().empty());
        EXPECT_TRUE(filesIn(temporary).empty());
    }
    // One entry for each of the two runs, so an accepted upload reports the sending stage once.
    EXPECT_EQ(stages, (std::vector{ProcessingJob::Stage::sending, ProcessingJob::Stage::sending}));
    const auto start = logged("serverAsrUploadStart");
    ASSERT_TRUE(start.has_value());
    // Compares the whole context, so an added or missing key fails too. The job id is logged as
    // its first 8 characters.
    EXPECT_EQ(*start,
              (VelLog::Context{
                  {"durationSec", "95"}, {"jobId", job.id.toString().substr(0, 8)}, {"system", "true"}}));
}

// The marker is the local proof that the server has the recording. If it cannot be written, the
// audio stays although keepAudio is false, and the user is still told that it was sent.
TEST_F(ServerRecognitionBranch, WithoutAMarkerTheAudioIsKeptEvenWhenSetToGo) {
    files.fail(sim::FileOperation::write, TranscriptPersistence::transcriptURL(mic), EIO);

    EXPECT_TRUE(process(std::nullopt, false).empty());

    EXPECT_EQ(server.uploads().size(), 1u); // uploaded once; only the marker was retried
    EXPECT_FALSE(fs::exists(TranscriptPersistence::transcriptURL(mic)));
    EXPECT_TRUE(fs::exists(mic));
    EXPECT_EQ(notifications.results.back().outcome, Outcome::sent());
    EXPECT_TRUE(systemLog.contains("local audio kept"));
}

// Sending the same file again would not help after a 413, so the recording is closed at once: not
// queued, marked as given up, and its audio kept even with keepAudio false.
TEST_F(ServerRecognitionBranch, ARefusalGivesUpAtOnce) {
    for (const int attempts : {1, 5}) {
        SCOPED_TRACE(attempts);
        stateWith(attempts);
        server.scriptOnce("POST", "/api/v1/audio", Answer::json(413, R"({"detail":"too large"})"));

        EXPECT_TRUE(process(system, false).empty());

        const auto state = RecordingJobState::load(mic, files);
        // The count is raised to at least 3 but never lowered: 1 becomes 3, and 5 stays 5.
        EXPECT_EQ(state.attempts, std::max(attempts, 3));
        EXPECT_FALSE(state.inFlight);
        EXPECT_TRUE(state.gaveUpNotified);
        ASSERT_TRUE(state.lastFailure.has_value());
        EXPECT_EQ(notifications.results.back().outcome,
                  Outcome::notDelivered("сервер не принял запись: " + *state.lastFailure));
        EXPECT_TRUE(audioQueue.peek().empty());
        EXPECT_TRUE(fs::exists(mic) && fs::exists(system));
    }
    EXPECT_TRUE(logged("serverAsrUploadRefused").has_value());
}

// Any failure other than a refusal puts the audio in the queue and keeps the tracks. The cases
// differ in where the upload breaks and in whether the user sees a failure text.
TEST_F(ServerRecognitionBranch, OtherFailuresQueueTheAudioForAReupload) {
    put(day / "broken_system.caf", "damaged after a crash");
    // Uses port 1 on the local machine, where no server is expected to listen, so the connection
    // fails without leaving the host.
    auto offline = makeClient(*Url::parse("http://127.0.0.1:1"), std::string("device-token"));
    struct Case {
        const char* what;
        ServerClient* client;
        std::optional<fs::path> systemTrack;
        bool transient; // a network failure of the retry list: no failure text
    };
    const Case cases[] = {
        {"server error", client.get(), system, false},
        {"no connection", offline.get(), std::nullopt, true},
        {"system track unreadable", client.get(), day / "broken_system.caf", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stateWith(2);
        // Scripted for every case but used only by the first: the second talks to another address,
        // and the third fails before it sends anything.
        server.scriptOnce("POST", "/api/v1/audio", Answer::json(500, R"({"detail":"boom"})"));

        process(c.systemTrack, false, c.client);

        const auto entries = audioQueue.peek();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].micURL(), FileURL::fromPath(mic));
        EXPECT_EQ(entries[0].clientJobID, "CLIENT-9");
        // With transient set no failure text is expected; otherwise it has to start with this
        // prefix.
        expectQueuedAfterFailure(c.transient, "Аудио не отправлено: ");
        EXPECT_TRUE(fs::exists(mic) && fs::exists(system));
        EXPECT_TRUE(filesIn(temporary).empty());
        const auto failed = logged("serverAsrUploadFailed");
        ASSERT_TRUE(failed.has_value());
        // Clears the entry and the unused answer, so that the next case again finds exactly one
        // entry and a server without leftovers.
        audioQueue.remove(job.id);
        server.clearScripts();
    }
}

// Two things fail in a row, first the upload and then the queue. The user gets the banner about
// the queue and no result notification, since claiming "queued" would be untrue.
TEST_F(ServerRecognitionBranch, AnUnwritableQueueShowsItsBannerInsteadOfQueued) {
    stateWith(2);
    server.scriptOnce("POST", "/api/v1/audio", Answer::json(500, R"({"detail":"boom"})"));
    files.fail(sim::FileOperation::write, folder / "pending_audio_uploads.json", ENOSPC);

    process(system, false);

    EXPECT_EQ(notifications.queueUnwritable.size(), 1u);
    EXPECT_TRUE(notifications.results.empty());
    EXPECT_EQ(failures.size(), 1u);
    const auto state = RecordingJobState::load(mic, files);
    // Goes from 2 to 1, as in the direct enqueue test, but here through the whole branch.
    EXPECT_EQ(state.attempts, 1); // given back
    EXPECT_FALSE(state.inFlight);
    EXPECT_TRUE(fs::exists(mic) && fs::exists(system));
}

} // namespace
} // namespace velnor
