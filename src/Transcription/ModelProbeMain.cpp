// velnor-model-probe FOLDER THREADS: loads the speech model in FOLDER as the application would and
// decodes a moment of silence, announcing each step on standard output. Exits 0 after "done"; the
// speech library itself ends the process on many malformed models, which is what the caller looks for.

#include "Transcription/ModelLoadProbe.hpp"
#include "Transcription/SherpaOnnxEngine.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using velnor::ModelLoadProbe;

void announce(std::string_view stage) {
    std::string line(ModelLoadProbe::stageMarker);
    line.append(stage).push_back('\n');
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FOLDER THREADS\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const int threads = std::atoi(argv[2]);
    try {
        velnor::SherpaOnnxEngine engine;
        const std::vector<float> silence(16000, 0.0f);

        announce(ModelLoadProbe::recognizerStage);
        auto recognizer = engine.makeRecognizer(velnor::RecognizerSettings::forModel(folder, threads));
        if (!recognizer)
            _exit(3);
        recognizer->decode(silence, 16000);

        announce(ModelLoadProbe::detectorStage);
        auto detector = engine.makeVoiceDetector(velnor::VoiceDetectorSettings::forModel(folder));
        if (!detector)
            _exit(4);
        detector->acceptWaveform(std::span<const float>(silence).first(512));
        detector->flush();

        announce(ModelLoadProbe::doneStage);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        _exit(5);
    }
    // Nothing of the process matters any more; leave without running destructors or leak checks.
    _exit(0);
}
