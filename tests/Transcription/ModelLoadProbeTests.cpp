/*
 * Runs the model probe against a temporary copy of the synthetic model and checks which of its
 * three verdicts comes back. The fixture copies the model before each test; a test then leaves it
 * intact or damages it and calls the probe, which reports loaded, failed or not checked. The last
 * test passes the probe to the integrity gate as its load check, and expects the verdict to be
 * stored in the defaults and to hide the model from later lookups.
 */
#include "Platform/Host/HostFileSystem.hpp"
#include "Platform/Host/PosixChildProcesses.hpp"
#include "Support/Files.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/FileTestHelpers.hpp"
#include "Support/SystemLog.hpp"
#include "Support/UserDefaults.hpp"
#include "Transcription/GigaAMModel.hpp"
#include "Transcription/ModelLoadProbe.hpp"
#include "Transcription/SpeechTestSupport.hpp"
#include "Transcription/TranscriptionError.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace velnor {
namespace {

using Kind = ModelProbeResult::Kind;

class ModelLoadProbeTest : public ::testing::Test {
protected:
    ModelLoadProbeTest() { speechtest::copyModel(folder); }

    // Builds a new probe on each call, so only the sink, the process launcher and the contents of
    // the folder carry over between calls within a test.
    ModelProbeResult probe() const {
        return ModelLoadProbe(processes, speechtest::probeProgram(), 1, std::chrono::seconds(60), &sink)
            .check(folder);
    }

    // Must stay above folder, whose initialiser uses it. Members are initialised in declaration
    // order and before the constructor body, so copyModel already sees a valid path.
    TempFolder temp;
    const fs::path folder = temp / "gigaam-v3";
    mutable CaptureLogSink sink;
    mutable PosixChildProcesses processes;
};

TEST_F(ModelLoadProbeTest, AnIntactModelLoads) {
    const ModelProbeResult result = probe();
    EXPECT_EQ(result.kind, Kind::loaded);
    EXPECT_TRUE(sink.entries().empty());
}

// Each of these makes the speech library end its process; the probe's process goes, ours stays.
TEST_F(ModelLoadProbeTest, FaultsThatEndTheLibrarysProcessAreDamage) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
        const char* detail;
    };
    const std::vector<Case> cases = {
        {"tokens without the blank symbol",
         [](const fs::path& f) {
             // Six tokens with ids 0 to 5, none of them <blk>.
             atomicReplace(f / "tokens.txt", "<unk> 0\n▁при 1\nвет 2\n▁по 3\nка 4\nx 5\n", 0644);
         },
         "модель не загружается"},
        {"tokens of the wrong count",
         [](const fs::path& f) { atomicReplace(f / "tokens.txt", "<unk> 0\n<blk> 1\n", 0644); },
         "модель не загружается"},
        {"encoder that is not a model",
         [](const fs::path& f) { atomicReplace(f / "encoder.int8.onnx", std::string(2000, 'x'), 0644); },
         "модель не загружается"},
        {"voice-activity model that is not a model",
         [](const fs::path& f) { atomicReplace(f / "silero_vad.onnx", std::string(4096, '\x07'), 0644); },
         "silero_vad.onnx не загружается"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Restores the files changed by the previous case. Without this the encoder case would
        // still carry the two-line tokens.txt and could fail for that reason instead of its own.
        speechtest::copyModel(folder);
        c.damage(folder);
        const ModelProbeResult result = probe();
        EXPECT_EQ(result.kind, Kind::failed);
        EXPECT_EQ(result.detail, c.detail);
        EXPECT_FALSE(result.exit.empty());
    }
    // The sink is shared by the whole loop, so this asks for at least one entry over the four
    // cases, not one for each.
    EXPECT_FALSE(sink.texts("GigaAMTranscriber").empty());
}

TEST_F(ModelLoadProbeTest, AMissingProgramIsNoVerdictOnTheModel) {
    // The temporary folder holds no such program, so the check cannot start. That must stay
    // distinct from failed, or an installation problem would condemn an intact model.
    const ModelProbeResult result =
        ModelLoadProbe(processes, temp / "no-such-program", 1, std::chrono::seconds(5), &sink).check(folder);
    EXPECT_EQ(result.kind, Kind::notChecked);
}

TEST_F(ModelLoadProbeTest, TheIntegrityGateRemembersAModelTheLibraryWouldDieOn) {
    // The list matches the damaged tokens, so only loading can tell.
    atomicReplace(folder / "tokens.txt", "<unk> 0\n▁при 1\nвет 2\n▁по 3\nка 4\nx 5\n", 0644);
    // With the checksum list gone, the folder holds nothing to compare the changed tokens with,
    // and the verdict has to come from the load check.
    fs::remove(folder / "SHA256SUMS");
    HostFileSystem files;
    UserDefaults defaults("probe-tests", std::make_shared<InMemoryDefaultsStore>());
    const ModelLoadProbe probe(processes, speechtest::probeProgram(), 1, std::chrono::seconds(60), &sink);
    const Error error =
        caught([&] { GigaAMModel::ensureIntact(folder, defaults, "1", files, probe.asLoadCheck()); });
    // The text in parentheses is the detail the probe gives for the same damage in the test above.
    EXPECT_EQ(error.description(),
              "Файлы модели распознавания повреждены (модель не загружается). Переустановите Velnor.");
    // The same folder, defaults and "1" are used in all three calls, so this finds what
    // ensureIntact stored before it threw.
    EXPECT_TRUE(GigaAMModel::isKnownCorrupt(folder, defaults, "1"));
    EXPECT_FALSE(GigaAMModel::locate(defaults, folder, "1"));
}

} // namespace
} // namespace velnor
