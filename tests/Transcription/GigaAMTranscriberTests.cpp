/*
 * Runs the transcriber against the real speech library, with audio held in memory and switches for
 * each kind of failure. A test registers samples under a file name, then the fixture spawns the
 * transcription, waits for it and returns the segments or rethrows its error. The model folder,
 * the integrity result, the audio opener and the block callback are fixture fields read through
 * the option lambdas, so a test can change them after the transcriber is built. Separate tests
 * cover the splitting of long speech, the thread count and the application's own default options.
 */
#include "Platform/BundleInfo.hpp"
#include "Platform/Host/HostFileSystem.hpp"
#include "Platform/Host/PosixChildProcesses.hpp"
#include "Support/Async.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/Fixtures/TokenTestSupport.hpp"
#include "Support/SerialQueue.hpp"
#include "Support/SharedInstance.hpp"
#include "Support/Text.hpp"
#include "Support/UserDefaults.hpp"
#include "Transcription/GigaAMModel.hpp"
#include "Transcription/GigaAMTranscriber.hpp"
#include "Transcription/SherpaOnnxEngine.hpp"
#include "Transcription/SpeechTestSupport.hpp"
#include "Transcription/TranscriptionError.hpp"

#include <gtest/gtest.h>
#include <set>

namespace fs = std::filesystem;

namespace velnor {
namespace {

using namespace speechtest;
using Segments = std::vector<TranscriptSegment>;

// The real library, or a refusal of either model when a test asks for one.
class SwitchableEngine final : public SpeechEngine {
public:
    // A refusal is a null result, which the transcriber has to turn into an error that names the
    // damaged model.
    bool refuseRecognizer = false;
    bool refuseDetector = false;
    // Atomic because recognisers may be made on a queue's thread while the test reads the count
    // from its own.
    std::atomic<int> recognizersMade{0};

    std::shared_ptr<const SpeechRecognizer> makeRecognizer(const RecognizerSettings& settings) override {
        // Counted before the refusal is looked at, so refused attempts are included.
        ++recognizersMade;
        return refuseRecognizer ? nullptr : real_.makeRecognizer(settings);
    }
    std::unique_ptr<VoiceDetector> makeVoiceDetector(const VoiceDetectorSettings& settings) override {
        return refuseDetector ? nullptr : real_.makeVoiceDetector(settings);
    }

private:
    SherpaOnnxEngine real_;
};

// The part of a segment that must be equal when the same audio is transcribed twice. The id is
// left out of the comparison.
struct Said {
    double start;
    double end;
    std::string text;
    bool operator==(const Said&) const = default;
};

std::vector<Said> said(const Segments& segments) {
    std::vector<Said> out;
    for (const TranscriptSegment& s : segments)
        out.push_back({s.startTime, s.endTime, s.text});
    return out;
}

class GigaAMTranscriberTest : public ::testing::Test {
protected:
    GigaAMTranscriberTest() {
        copyModel(model);
        GigaAMTranscriber::Options options;
        // Asked when a model is loaded, not when the transcriber is built, so a test can move
        // modelFolder in between. It takes the mutex, so no caller may hold that mutex while
        // loading a model.
        options.modelDirectoryProvider = [this]() -> std::optional<fs::path> {
            std::lock_guard lock(mutex);
            return modelFolder;
        };
        options.numThreads = 1;
        options.integrityCheck = [this](const fs::path& folder) {
            if (integrityFailure)
                throw TranscriptionError::modelCorrupt(folder.filename().string() + ": файл пустой");
        };
        options.engine = engine;
        // Serves the samples registered under the file's name and ignores the file's contents. An
        // unregistered name makes at() throw.
        options.openAudio = [this](const fs::path& file) -> std::unique_ptr<AudioBlockSource> {
            std::lock_guard lock(mutex);
            if (openFailure)
                std::rethrow_exception(openFailure);
            auto source = std::make_unique<MemorySource>(audio.at(file.filename().string()));
            // The callback is copied into the source at opening, so a test must set onBlock before
            // it starts the transcription.
            source->onBlock = onBlock;
            return source;
        };
        transcriber = std::make_unique<GigaAMTranscriber>(std::move(options), queue, SystemClock::instance());
    }

    // The empty file on disk is needed because the transcriber reports a path that does not exist
    // as not found; the sound itself comes from the map.
    fs::path addAudio(const std::string& name, Samples samples) {
        atomicReplace(temp / name, "", 0644);
        audio[name] = std::move(samples);
        return temp / name;
    }

    // Blocks the test thread for up to 120 seconds while the work runs on the global queue. get()
    // rethrows the task's error, which lets tests use EXPECT_THROW around this call.
    Segments transcribe(const fs::path& file, std::optional<std::string> language = std::nullopt,
                        TranscriptionProvider::Progress progress = nullptr, CancelToken cancel = nullptr) {
        auto handle =
            spawn(ConcurrentQueue::global(Priority::normal),
                  transcriber->transcribe(file, std::move(language), std::move(progress)), std::move(cancel));
        EXPECT_TRUE(handle.waitFor(std::chrono::seconds(120)));
        return handle.get();
    }

    TempFolder temp;
    const fs::path model = temp / "gigaam-v3";
    std::mutex mutex;
    std::optional<fs::path> modelFolder = model;
    bool integrityFailure = false;
    std::exception_ptr openFailure;
    std::map<std::string, Samples> audio;
    std::function<void(int)> onBlock;
    std::shared_ptr<SwitchableEngine> engine = std::make_shared<SwitchableEngine>();
    tokentest::LogCapture log{temp / "velnor.log"};
    ConcurrentQueue queue{std::string(GigaAMTranscriber::queueLabel), Priority::userInitiated, 3};
    // Declared last and so destroyed first, while the fields that its option lambdas read through
    // this still exist.
    std::unique_ptr<GigaAMTranscriber> transcriber;
};

TEST_F(GigaAMTranscriberTest, VoicesBecomeSegmentsAtTheirStartTimes) {
    // The total is 1 + 2 + 1.5 + 2 + 1 = 7.5 s, and the second voice starts at 1 + 2 + 1.5 = 4.5
    // s; the checks below use these numbers.
    const fs::path file =
        addAudio("tones.caf", joined({silence(1), lowVoice(2), silence(1.5), brightVoice(2), silence(1)}));
    // Asking for another language is not an error: the request is logged and the Russian model is
    // used anyway.
    const Segments segments = transcribe(file, "en");
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].text, "привет");
    // The detector finds the start of a voice approximately, so about a third of a second of drift
    // is accepted.
    EXPECT_NEAR(segments[0].startTime, 1.0, 0.35);
    EXPECT_EQ(segments[1].text, "пока");
    EXPECT_NEAR(segments[1].startTime, 4.5, 0.35);
    for (const TranscriptSegment& segment : segments) {
        EXPECT_GT(segment.endTime, segment.startTime + 0.5);
        EXPECT_EQ(segment.speaker, "");
        // The model supplies none of these measures, so they must stay unset and not appear as
        // zeros.
        EXPECT_FALSE(segment.noSpeechProb || segment.avgLogprob || segment.compressionRatio);
    }
    EXPECT_NE(segments[0].id, segments[1].id);

    EXPECT_TRUE(log.mentions("transcribe: language=en requested, GigaAM is ru-only"));
    EXPECT_TRUE(log.mentions("transcribe: tones.caf 7.5s → 2 segments in "));
    const auto done = log.only("gigaamDone");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->category, VelLog::Category::transcribe);
    EXPECT_EQ(done->context->at("file"), "tones.caf");
    // The event carries whole seconds, so 7.5 s appears as 7, while the log line above keeps the
    // fraction.
    EXPECT_EQ(done->context->at("audioSec"), "7");
    EXPECT_EQ(done->context->at("segments"), "2");
    const auto loaded = log.only("gigaamLoaded");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->category, VelLog::Category::model);
    EXPECT_EQ(*loaded->context, (VelLog::Context{{"dir", "gigaam-v3"}, {"threads", "1"}}));
}

TEST_F(GigaAMTranscriberTest, SpokenRussianGivesWordsAndSilenceNothing) {
    const Samples phrase = readPcm16Wav(spokenPhraseFile());
    const Segments spoken =
        transcribe(addAudio("speech.caf", joined({silence(1), phrase, silence(2), phrase, silence(1)})));
    // A lower bound, because the detector may also split within the spoken phrase; the two seconds
    // of silence guarantee a gap between the copies.
    EXPECT_GE(spoken.size(), 2u);
    for (const TranscriptSegment& segment : spoken) {
        EXPECT_FALSE(segment.text.empty());
        EXPECT_EQ(segment.text, text::trimmed(segment.text));
    }
    // Silence is a successful result with no segments, not a failure.
    EXPECT_TRUE(transcribe(addAudio("silence.caf", silence(25))).empty());
}

TEST_F(GigaAMTranscriberTest, ProgressOnlyGrowsAndEndsAtTheTotal) {
    // The long clip has 14 s of silence between voices, where progress must still hold to the
    // rules. The tiny one lasts 0.02 s and must still report at least once.
    for (const auto& [name, samples] : std::vector<std::pair<std::string, Samples>>{
             {"long.caf", joined({lowVoice(12), silence(14), brightVoice(3)})},
             {"tiny.caf", lowVoice(0.02)}}) {
        SCOPED_TRACE(name);
        const double total = static_cast<double>(samples.size()) / rate;
        // The callback runs on the transcription's thread. The checks below read the list without
        // the lock because transcribe has returned by then.
        std::mutex progressMutex;
        std::vector<std::pair<double, double>> reports;
        transcribe(addAudio(name, samples), std::nullopt, [&](double processed, double all) {
            std::lock_guard lock(progressMutex);
            reports.emplace_back(processed, all);
        });
        ASSERT_FALSE(reports.empty());
        for (std::size_t i = 0; i < reports.size(); ++i) {
            // Compared exactly, so the transcriber must report the same quotient of sample count
            // and rate, not a rounded duration.
            EXPECT_EQ(reports[i].second, total);
            EXPECT_LE(reports[i].first, total);
            if (i > 0) {
                EXPECT_GE(reports[i].first, reports[i - 1].first);
            }
        }
        // The last report must be exactly the total, so a progress display can reach its end
        // without a tolerance.
        EXPECT_EQ(reports.back(), std::make_pair(total, total));
    }
}

TEST_F(GigaAMTranscriberTest, ConcurrentRecognitionsMatchOneAtATime) {
    const std::vector<fs::path> files = {
        addAudio("a.caf", joined({silence(0.5), lowVoice(2), silence(1), brightVoice(2)})),
        addAudio("b.caf", joined({brightVoice(1.5), silence(2), lowVoice(2.5), silence(0.5)})),
        addAudio("c.caf", joined({silence(2), readPcm16Wav(spokenPhraseFile()), silence(1)})),
    };
    // Reference results, made one after another before the same files are run together.
    std::vector<std::vector<Said>> alone;
    for (const fs::path& file : files)
        alone.push_back(said(transcribe(file)));

    std::vector<TaskHandle<Segments>> handles;
    for (const fs::path& file : files)
        handles.push_back(
            spawn(ConcurrentQueue::global(Priority::normal), transcriber->transcribe(file, "ru")));
    for (std::size_t i = 0; i < files.size(); ++i) {
        ASSERT_TRUE(handles[i].waitFor(std::chrono::seconds(120)));
        EXPECT_EQ(said(handles[i].get()), alone[i]);
    }
    // Three files transcribed twice make six transcriptions, and all share the recogniser that the
    // first one loaded.
    EXPECT_EQ(engine->recognizersMade.load(), 1);
    EXPECT_EQ(log.events("gigaamLoaded").size(), 1u);
}

TEST_F(GigaAMTranscriberTest, CancellationTakesEffectBeforeTheNextBlock) {
    const fs::path file = addAudio("meeting.caf", joined({lowVoice(15), silence(20), lowVoice(25)}));
    const CancelToken cancel = std::make_shared<CancelState>();
    std::atomic<int> lastBlock{0};
    // Cancels from inside the delivery of block 2. If the last block seen is still 2 afterwards,
    // no further block was read, although the clip lasts 60 s.
    onBlock = [&](int block) {
        lastBlock = block;
        if (block == 2)
            cancel->cancel();
    };
    EXPECT_THROW(transcribe(file, std::nullopt, nullptr, cancel), CancellationError);
    EXPECT_EQ(lastBlock.load(), 2);
}

TEST_F(GigaAMTranscriberTest, AReloadDoesNotPullTheModelFromUnderARunningRecognition) {
    const fs::path other = temp / "other-model";
    copyModel(other);
    const fs::path file =
        addAudio("talk.caf", joined({lowVoice(3), silence(12), brightVoice(3), silence(1)}));
    onBlock = [&](int block) {
        // Limits the reload to one block; otherwise each block would load the model again and the
        // count of 2 below would not hold.
        if (block != 2)
            return;
        {
            // The lock has to be released before loadModel, because the directory provider takes
            // the same non-recursive mutex and would deadlock on this thread.
            std::lock_guard lock(mutex);
            modelFolder = other;
        }
        transcriber
            ->loadModel(); // replaces the shared recogniser while this recognition still uses the old one
    };
    const Segments segments = transcribe(file);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[1].text, "пока");
    EXPECT_EQ(transcriber->loadedDirectory(), other);
    // One recogniser for the transcription's own load and one for the reload.
    EXPECT_EQ(engine->recognizersMade.load(), 2);
}

TEST_F(GigaAMTranscriberTest, FailuresCarryThePartsErrors) {
    const fs::path file = addAudio("clip.caf", lowVoice(1));
    // Returns the kind and text of the expected error. Another exception type passes through and
    // fails the test, and a transcription that succeeds is recorded as a failure.
    auto failure = [&](const fs::path& audioFile) {
        try {
            transcribe(audioFile);
        } catch (const TranscriptionError& error) {
            return std::make_pair(error.kind(), error.description());
        }
        ADD_FAILURE() << "no TranscriptionError";
        return std::make_pair(TranscriptionError::Kind::transcriptionFailed, std::string());
    };

    EXPECT_EQ(failure(temp / "gone.caf").second, "Аудиофайл не найден: " + (temp / "gone.caf").string());

    // The model failures come before any successful transcription, since a recogniser that is
    // already loaded is reused and would hide them.
    modelFolder = std::nullopt;
    EXPECT_EQ(failure(file).first, TranscriptionError::Kind::modelNotLoaded);
    // This folder does not exist. A path without a model must give the same error as having no
    // path.
    modelFolder = temp / "empty";
    EXPECT_EQ(failure(file).second, "Модель распознавания не загружена");
    EXPECT_TRUE(log.mentions("loadModel: GigaAM model not found in any location"));
    modelFolder = model;

    integrityFailure = true;
    EXPECT_EQ(failure(file).second,
              "Файлы модели распознавания повреждены (gigaam-v3: файл пустой). Переустановите Velnor.");
    EXPECT_TRUE(
        log.mentions("loadModel: GigaAM weights are damaged — Файлы модели распознавания повреждены"));
    integrityFailure = false;

    engine->refuseRecognizer = true;
    EXPECT_EQ(failure(file).second,
              "Файлы модели распознавания повреждены (модель не загружается). Переустановите Velnor.");
    EXPECT_TRUE(log.mentions("loadModel: sherpa-onnx could not create a recognizer from " + model.string()));
    engine->refuseRecognizer = false;

    // The recogniser loads normally here, so the message must name the detector's file and not the
    // model as a whole.
    engine->refuseDetector = true;
    EXPECT_EQ(
        failure(file).second,
        "Файлы модели распознавания повреждены (silero_vad.onnx не загружается). Переустановите Velnor.");
    engine->refuseDetector = false;

    // An error from opening the audio must arrive unchanged, with its code, and not be wrapped as
    // a transcription failure.
    openFailure = std::make_exception_ptr(Error("не открывается", std::string(ErrorDomain::osStatus), -43));
    try {
        transcribe(file);
        ADD_FAILURE() << "opened";
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), -43);
    }
    // The completion event belongs to success, so none of the failures above may have written it.
    EXPECT_TRUE(log.events("gigaamDone").empty());
}

TEST(GigaAMTranscriberSplit, CutsLongSpeechAtTheQuietestMiddleWindow) {
    const std::size_t n = 70 * rate;
    Samples samples(n, 0.25f);
    // Quiet windows: one outside the middle third, two equal ones inside (the earlier wins).
    const std::size_t middleStart = n / 3;
    // The search steps through windows of 512 samples from the start of the middle third, so this
    // offset of 100 whole windows places the quiet stretch exactly on one of them.
    const std::size_t quiet = middleStart + 512 * 100;
    for (std::size_t at : {std::size_t(512 * 10), quiet, quiet + 512 * 200})
        std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(at), 512, 0.0f);
    // The pieces are numbered from sample 1000, the position of the speech in the recording, and
    // may last at most 30 s.
    const auto pieces = GigaAMTranscriber::splitLongSpeech(samples, 1000, 30);
    // Cut at the earlier quiet window (about 26.5 s in); the rest (43.5 s) is cut again in its own middle
    // third.
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].samples.size(), quiet);
    // Walks through the pieces to show that they join without a gap or overlap and end at 1000 +
    // n.
    std::int64_t next = 1000;
    std::set<std::int64_t> cuts;
    for (const auto& piece : pieces) {
        EXPECT_EQ(piece.startSample, next);
        EXPECT_LE(piece.samples.size(), 30u * rate);
        cuts.insert(piece.startSample);
        next += static_cast<std::int64_t>(piece.samples.size());
    }
    EXPECT_EQ(next, 1000 + static_cast<std::int64_t>(n));
    EXPECT_TRUE(cuts.contains(1000 + static_cast<std::int64_t>(quiet)));
    // The second quiet window starts 102400 samples, or 6.4 s, into the remaining 43.5 s. That is
    // before the remainder's own middle third, which begins at about 14.5 s, so it is not used for
    // the second cut either.
    EXPECT_FALSE(cuts.contains(1000 + static_cast<std::int64_t>(quiet + 512 * 200)));
    EXPECT_FALSE(cuts.contains(1000 + 512 * 10));
}

TEST(GigaAMTranscriberSplit, ShortSpeechStaysWholeAndNoWindowMeansTheMiddle) {
    // Exactly 30 s, which shows that the limit is inclusive.
    const Samples thirty(30 * rate, 0.1f);
    const auto whole = GigaAMTranscriber::splitLongSpeech(thirty, 5, 30);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0], (GigaAMTranscriber::SpeechPiece{5, thirty}));

    const Samples thousand(1000, 0.1f); // middle third 333..666 holds no 512-sample window
    const auto halves = GigaAMTranscriber::splitLongSpeech(thousand, 0, 0.05); // 800 samples at most
    ASSERT_EQ(halves.size(), 2u);
    // The middle third is 333 samples long, shorter than one window, so the cut falls at 1000 / 2
    // = 500 and both halves fit within 800.
    EXPECT_EQ(halves[1].startSample, 500);
}

TEST(GigaAMTranscriberThreads, DefaultThreadCount) {
    // The result is half the cores, rounded down and kept between 2 and 4: 1 core gives 2, 7 give
    // 3 and 64 give 4.
    const std::pair<unsigned, std::int32_t> cases[] = {{1, 2}, {3, 2}, {4, 2}, {5, 2},
                                                       {6, 3}, {7, 3}, {8, 4}, {64, 4}};
    for (const auto& [cores, threads] : cases)
        EXPECT_EQ(GigaAMTranscriber::defaultThreads(cores), threads) << cores;
}

TEST(GigaAMTranscriberWiring, TheApplicationsWiringVerifiesProbesAndRemembersTheBundledModel) {
    TempFolder temp;
    const fs::path bundle = temp / "Velnor.app";
    copyModel(bundle / "Contents/Resources/Models/gigaam-v3");
    fs::create_directories(bundle / "Contents/MacOS");
    // Puts the probe program inside the bundle, beside where the application's own executables go,
    // without copying it.
    fs::create_symlink(probeProgram(), bundle / "Contents/MacOS/velnor-model-probe");
    const BundleInfo info(bundle, BundleInfo::Dictionary{{"CFBundleVersion", "12"}});
    UserDefaults defaults("wiring-tests", std::make_shared<InMemoryDefaultsStore>());
    HostFileSystem files;
    PosixChildProcesses processes;
    ConcurrentQueue queue(std::string(GigaAMTranscriber::queueLabel), Priority::userInitiated);
    tokentest::LogCapture log{temp / "velnor.log"};

    // Availability holds before anything has been verified, as no damage is recorded for this
    // folder.
    EXPECT_TRUE(GigaAMModel::isAvailable(defaults, info));
    GigaAMTranscriber transcriber(GigaAMTranscriber::defaultOptions(info, defaults, files, processes), queue,
                                  SystemClock::instance());
    EXPECT_EQ(transcriber.numThreads(), GigaAMTranscriber::defaultThreads());
    transcriber.loadModel();
    EXPECT_EQ(transcriber.loadedDirectory(), bundle / "Contents/Resources/Models/gigaam-v3");
    // A stored fingerprint shows that loadModel went through the default integrity check and that
    // its success was remembered under the bundle's build, 12.
    EXPECT_EQ(defaults.stringForKey(std::string(GigaAMModel::verifiedKey)),
              GigaAMModel::fingerprint(bundle / "Contents/Resources/Models/gigaam-v3", "12"));

    EXPECT_THROW(GigaAMTranscriber::shared(), std::logic_error);
    // Asking for the shared instance throws until one is installed. The scope is declared after
    // the transcriber, so it ends first and the shared reference does not outlive the object.
    const SharedInstance<GigaAMTranscriber>::Scope installed(transcriber);
    EXPECT_EQ(&GigaAMTranscriber::shared(), &transcriber);
}

} // namespace
} // namespace velnor
