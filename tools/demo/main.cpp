// velnor-demo: a meeting recorded, recognised and delivered on the simulated Mac, in one process.
//
//   velnor-demo [--fast] [--no-pictures] [--output DIR]
//
// --fast runs the simulated time as fast as the work allows (for tests); by default it runs in real
// time. DIR (default ./velnor-demo-output) is emptied first if an earlier run made it.

#include "DemoScenario.hpp"

#include <cstring>
#include <iostream>
#include <string_view>
#include <unistd.h>

int main(int argc, char** argv) {
    velnor::demo::DemoOptions options{.output = "velnor-demo-output"};
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--fast") {
            options.realTime = false;
        } else if (argument == "--no-pictures") {
            options.pictures = false;
        } else if (argument == "--output" && i + 1 < argc) {
            options.output = argv[++i];
        } else {
            std::cerr << "usage: velnor-demo [--fast] [--no-pictures] [--output DIR]\n";
            return 2;
        }
    }
    options.output = std::filesystem::absolute(options.output);
    return velnor::demo::runMeetingDemo(options, std::cout, ::isatty(STDOUT_FILENO) != 0) ? 0 : 1;
}
