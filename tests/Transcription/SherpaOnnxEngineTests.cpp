/*
 * Checks the binding to the speech library from several sides: the layout of the configuration
 * structures, the pinned version, loading at run time, and recognition itself. The layout check
 * fills the structures with recognisable values, captures what the library prints about them and
 * searches that text, all in a child process whose exit code is the result. The remaining tests
 * run in the test process and cover version mismatches, libraries that cannot be used, and model
 * files that are missing.
 */
#include "SherpaOnnxPins.hpp"
#include "Support/Files.hpp"
#include "Transcription/SherpaOnnxConfig.hpp"
#include "Transcription/SherpaOnnxEngine.hpp"
#include "Transcription/SpeechTestSupport.hpp"
#include "Transcription/TranscriptionError.hpp"

#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace velnor {
namespace {

// Creates a recogniser and a detector with a distinct value in every field we write and the library's
// debug output on, then checks that the library read each value where we put it. Runs in a child
// process: the output goes to standard error, and the library's state must not leak into other tests.
[[noreturn]] void probeLayout() {
    // A writable array, because mkstemp replaces the X characters in place; the resulting name is
    // needed again to read and delete the file.
    char path[] = "/tmp/velnor-layout-XXXXXX";
    const int capture = ::mkstemp(path);
    // Kept so that standard error can be put back before the report. Redirecting the descriptor
    // itself catches the library's output however it writes to standard error.
    const int savedStderr = ::dup(STDERR_FILENO);
    ::dup2(capture, STDERR_FILENO);

    RecognizerSettings recognizer;
    // The numbers differ from one another so that a shifted or swapped field shows. If numThreads
    // and maxActivePaths changed places, for example, 3 and 7 would be printed under each other's
    // names.
    recognizer.sampleRate = 22050;
    recognizer.featureDim = 80;
    recognizer.encoder = "/velnor-probe/encoder-sentinel.onnx";
    recognizer.decoder = "/velnor-probe/decoder-sentinel.onnx";
    recognizer.joiner = "/velnor-probe/joiner-sentinel.onnx";
    recognizer.tokens = "/velnor-probe/tokens-sentinel.txt";
    recognizer.modelType = "sentinel_type";
    recognizer.numThreads = 3;
    recognizer.debug = true;
    recognizer.provider = "cpu-sentinel";
    recognizer.decodingMethod = "modified_beam_search";
    recognizer.maxActivePaths = 7;
    // A named object rather than a temporary, so the structure behind get() stays alive through
    // the call below.
    const sherpa::RecognizerConfig recognizerConfig(recognizer);
    SherpaOnnxCreateOfflineRecognizer(recognizerConfig.get()); // the files do not exist: null after printing

    VoiceDetectorSettings detector;
    detector.model = "/velnor-probe/vad-sentinel.onnx";
    detector.threshold = 0.37f;
    detector.minSilenceDuration = 0.11f;
    detector.minSpeechDuration = 0.27f;
    detector.windowSize = 1024;
    detector.maxSpeechDuration = 13.0f;
    detector.sampleRate = 8000;
    detector.numThreads = 2;
    detector.provider = "cpu-vad";
    detector.debug = true;
    const sherpa::VoiceDetectorConfig detectorConfig(detector);
    // Called for what it prints; the result is not used.
    SherpaOnnxCreateVoiceActivityDetector(detectorConfig.get(), 30.0f);

    ::dup2(savedStderr, STDERR_FILENO);
    const std::string printed = readFile(path);
    ::unlink(path);
    // Each fragment is searched for on its own, so the order of this list does not matter, but a
    // fragment spanning several fields also requires them to be printed side by side. Fields this
    // function never sets, such as paraformer and telespeech_ctc, are listed too, so that a value
    // landing in the wrong slot is noticed.
    const char* expected[] = {
        "sampling_rate=22050",
        "feature_dim=80",
        "encoder_filename=\"/velnor-probe/encoder-sentinel.onnx\"",
        "decoder_filename=\"/velnor-probe/decoder-sentinel.onnx\"",
        "joiner_filename=\"/velnor-probe/joiner-sentinel.onnx\"",
        "paraformer=OfflineParaformerModelConfig(model=\"\")",
        "telespeech_ctc=\"\"",
        "tokens=\"/velnor-probe/tokens-sentinel.txt\", num_threads=3, debug=True, provider=\"cpu-sentinel\", "
        "model_type=\"sentinel_type\"",
        "bpe_vocab=\"\"",
        "lm_config=OfflineLMConfig(model=\"\"",
        "decoding_method=\"modified_beam_search\", max_active_paths=7, hotwords_file=\"\"",
        "blank_penalty=0",
        "rule_fsts=\"\", rule_fars=\"\"",
        "silero_vad=SileroVadModelConfig(model=\"/velnor-probe/vad-sentinel.onnx\", threshold=0.37, "
        "min_silence_duration=0.11, min_speech_duration=0.27, max_speech_duration=13, window_size=1024",
        "ten_vad=TenVadModelConfig(model=\"\"",
        "sample_rate=8000, num_threads=2, provider=\"cpu-vad\", debug=True",
    };
    // Counts all missing fragments instead of stopping at the first, so one run shows every
    // misplaced field.
    int missing = 0;
    for (const char* fragment : expected)
        if (printed.find(fragment) == std::string::npos) {
            // Standard error is restored by now, so this reaches the test's output and not the
            // capture file.
            std::fprintf(stderr, "not printed: %s\n", fragment);
            ++missing;
        }
    if (missing)
        std::fprintf(stderr, "the library printed:\n%s\n", printed.c_str());
    std::fflush(stderr);
    // Leaves without running exit handlers or static destructors, the library's included, so
    // nothing but the comparison decides the exit code. It does not flush stdio either, hence the
    // fflush before it.
    _exit(missing == 0 ? 0 : 1);
}

TEST(SherpaOnnxEngine, OurDeclarationsMatchThePinnedLibrary) {
    // In this style the child starts the test program afresh and runs only this test up to the
    // death statement, instead of continuing from a fork that may have copied a multithreaded
    // process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(probeLayout(), ::testing::ExitedWithCode(0), "");
}

TEST(SherpaOnnxEngine, RefusesALibraryOtherThanThePinnedOne) {
    // A match yields an empty result; a mismatch yields the message, which names the library found
    // first and the pinned one after it.
    EXPECT_FALSE(SherpaOnnxEngine::versionMismatch(sherpa::pinnedVersion, sherpa::pinnedGitSha1));
    EXPECT_NO_THROW(SherpaOnnxEngine::checkLibrary());
    EXPECT_EQ(SherpaOnnxEngine::versionMismatch("1.13.4", "14280725"),
              std::string("библиотека sherpa-onnx 1.13.4 (14280725) вместо ") + sherpa::pinnedVersion + " (" +
                  sherpa::pinnedGitSha1 + ")");
    // The version alone is not enough: the right version with another commit is still refused.
    EXPECT_TRUE(SherpaOnnxEngine::versionMismatch(sherpa::pinnedVersion, "deadbeef"));
}

// The application loads the library on first use; a library that is not there, or lacks a function we
// call, is named in the error.
TEST(SherpaOnnxEngine, LoadsTheLibraryOnFirstUseAndNamesOneItCannotLoad) {
    std::string error;
    const auto api = sherpa::loadApi(sherpa::libraryPath, error);
    ASSERT_TRUE(api) << error;
// VELNOR_SHERPA_FUNCTIONS applies this macro to each function in its list, so a function added
// there is checked here without further edits, and #name puts its name in the failure message.
#define VELNOR_EXPECT_SLOT(name) EXPECT_NE(api->name, nullptr) << #name;
    VELNOR_SHERPA_FUNCTIONS(VELNOR_EXPECT_SLOT)
#undef VELNOR_EXPECT_SLOT
    EXPECT_NE(sherpa::load(), nullptr) << sherpa::loadFailure();

    EXPECT_FALSE(sherpa::loadApi("libvelnor-absent-speech.so", error));
    // The error string is reused from call to call. Each check looks for text that the message
    // before it would not contain, so a stale message cannot pass.
    EXPECT_NE(error.find("libvelnor-absent-speech.so"), std::string::npos) << error;
    // ONNX Runtime is a library, but not the speech library: the first function it lacks is named.
    const std::string runtime =
        (std::filesystem::path(sherpa::libraryPath).parent_path() / "libonnxruntime.so").string();
    EXPECT_FALSE(sherpa::loadApi(runtime, error));
    EXPECT_NE(error.find("SherpaOnnxGetVersionStr"), std::string::npos) << error;
}

TEST(SherpaOnnxEngine, RecognisesTonesAndNothingInTinyInputs) {
    SherpaOnnxEngine engine;
    const auto recognizer =
        engine.makeRecognizer(RecognizerSettings::forModel(speechtest::syntheticModel(), 1));
    // Has to stop the test on null, as the recogniser is dereferenced right below.
    ASSERT_TRUE(recognizer);
    EXPECT_EQ(recognizer->decode(speechtest::lowVoice(1), 16000), "привет");
    EXPECT_EQ(recognizer->decode(speechtest::brightVoice(1), 16000), "пока");
    EXPECT_EQ(recognizer->decode(speechtest::silence(1), 16000), "");
    // No samples at all, and a single sample below, must give no text rather than fail, so callers
    // need not filter out tiny pieces.
    EXPECT_EQ(recognizer->decode({}, 16000), "");
    const float one = 0.5f;
    EXPECT_EQ(recognizer->decode(std::span<const float>(&one, 1), 16000), "");

    RecognizerSettings missing = RecognizerSettings::forModel(speechtest::syntheticModel(), 1);
    // Only the tokens path is replaced, so the refusal can be due to nothing else. A model that
    // cannot be opened is reported as null, not by an exception.
    missing.tokens = "/nonexistent/tokens.txt";
    EXPECT_FALSE(engine.makeRecognizer(missing));
    VoiceDetectorSettings noDetector;
    noDetector.model = "/nonexistent/silero_vad.onnx";
    EXPECT_FALSE(engine.makeVoiceDetector(noDetector));
}

} // namespace
} // namespace velnor
