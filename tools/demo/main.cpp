// velnor-demo: the application on the simulated Mac, in one process.
//
//   velnor-demo [dictation] [--fast] [--no-pictures] [--output DIR] [--model DIR]
//
// Without a scenario it plays a meeting recorded, recognised and delivered; `dictation` dictates into a
// text editor's field. --fast runs the simulated time as fast as the work allows (for tests); by default
// it runs in real time. DIR (default ./velnor-demo-output) is emptied first if an earlier run made it.
// --model names the speech model's folder (default: the synthetic model the build generates).

#include "DemoScenario.hpp"
#include "Transcription/SpeechTestSupport.hpp"

#include <cstring>
#include <iostream>
#include <string_view>
#include <unistd.h>

int main(int argc, char** argv) {
    velnor::demo::DemoOptions options{.output = "velnor-demo-output",
                                      .model = velnor::speechtest::syntheticModel()};
    bool dictation = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "dictation") {
            dictation = true;
        } else if (argument == "--fast") {
            options.realTime = false;
        } else if (argument == "--no-pictures") {
            options.pictures = false;
        } else if (argument == "--output" && i + 1 < argc) {
            options.output = argv[++i];
        } else if (argument == "--model" && i + 1 < argc) {
            options.model = argv[++i];
        } else {
            std::cerr
                << "usage: velnor-demo [dictation] [--fast] [--no-pictures] [--output DIR] [--model DIR]\n";
            return 2;
        }
    }
    options.output = std::filesystem::absolute(options.output);
    const bool terminal = ::isatty(STDOUT_FILENO) != 0;
    const bool ok = dictation ? velnor::demo::runDictationDemo(options, std::cout, terminal)
                              : velnor::demo::runMeetingDemo(options, std::cout, terminal);
    return ok ? 0 : 1;
}
