// A recorded clip's way through dictation, on mock time: the dictation key released, the clip queued,
// recognised by the application's recogniser (its own options) on the synthetic model, cleaned, and put
// into a text editor's focused field on the simulated Mac through the real text inserter. Beside it, the
// same recogniser called directly on the same file. Their ratio is what the queue adds around
// recognition. The clip is what the recorder writes: 48 kHz mono float, two phrases in the voice the
// synthetic model knows.
#include "Dictation/DictationTextCleaner.hpp"
#include "Dictation/Fixtures/DictationDeliveryRig.hpp"
#include "MedianRatios.hpp"
#include "Services/Settings/SettingsManager.hpp"
#include "Transcription/SpeechDeviceSignal.hpp"

#include <cstdio>
#include <memory>

namespace velnor {
namespace {

using namespace speechtest;

// The dictation controller of the delivery tests with the application's recogniser; a key hold records
// a copy of the clip.
class DictationQueueBench final : public DictationRecognitionWithModelTest {
public:
    DictationQueueBench() {
        deviceSignal(clip, joined({silence(0.3), lowVoice(1.8), silence(1.2), lowVoice(1.8), silence(0.9)}));
        fake->setContent(clip);
        arm();
    }

    // The key held for as long as the clip lasts; recording is not what is measured.
    void hold() {
        elements.update(editor, [](auto& field) {
            field.text.clear();
            field.selection = {};
        });
        key(true);
        scheduler.advance(clipLength);
    }
    // The release: the clip goes through the queue into the field; what the field then holds.
    std::string release() {
        key(false);
        scheduler.runUntilIdle();
        return elements.field(editor).text;
    }

    std::vector<TranscriptSegment> recognizeDirectly() {
        auto handle = spawn(scheduler, static_cast<TranscriptionProvider&>(*model).transcribe(
                                           clip, std::string(SettingsManager::transcriptionLanguage)));
        scheduler.runUntilIdle();
        return handle.get();
    }

    // Both ways give the same text, and it is not empty; otherwise what differs.
    std::string check() {
        std::string direct;
        for (const auto& segment : recognizeDirectly())
            direct += (direct.empty() ? "" : " ") + segment.text;
        direct = DictationTextCleaner::clean(direct);
        hold();
        const std::string delivered = release();
        if (direct.empty() || delivered.find(direct) == std::string::npos)
            return "the field holds “" + delivered + "”, the recogniser alone gave “" + direct + "”";
        std::printf("the clip (%.1f s) reads “%s”; the recogniser runs %d threads\n", toSeconds(clipLength),
                    direct.c_str(), model->numThreads());
        return {};
    }

private:
    void TestBody() override {}

    const std::filesystem::path clip = home.path() / "recorded-clip.wav";
    static constexpr Duration clipLength = std::chrono::milliseconds(6000);
};

DictationQueueBench* rig = nullptr;

void BM_Clip_ThroughQueue(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        rig->hold();
        state.ResumeTiming();
        if (rig->release().empty()) {
            state.SkipWithError("no text reached the field");
            break;
        }
    }
}

void BM_Clip_RecognizerDirect(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(rig->recognizeDirectly());
}

BENCHMARK(BM_Clip_ThroughQueue)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Clip_RecognizerDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace velnor

int main(int argc, char** argv) {
    using namespace velnor;
    auto queue = std::make_unique<DictationQueueBench>();
    if (const std::string problem = queue->check(); !problem.empty()) {
        std::fprintf(stderr, "dictation queue benchmark: %s\n", problem.c_str());
        return 1;
    }
    rig = queue.get();
    const int status = bench::runWithMedianRatios(
        argc, argv,
        {{"clip through the dictation queue", "BM_Clip_ThroughQueue", "BM_Clip_RecognizerDirect", 0}});
    rig = nullptr;
    queue.reset();
    return status;
}
