// A stand-in application for the relauncher's tests: it asks the real relauncher to restart the bundle
// given as its first argument, writes "terminated" into the file named second when the relauncher ends
// it, and then exits, or with "stay" stays until it is killed, as an application that does not quit.
//
//   velnor-relaunch-child <bundle> <terminated-file> <shell> <give-up-ms> exit|stay

#include "Platform/Host/ProcessAppRelauncher.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 6)
        return 2;
    const std::string terminated = argv[2];
    const bool stay = std::string(argv[5]) == "stay";
    // The restarted program learns which process asked for it.
    setenv("RELAUNCH_PARENT", std::to_string(getpid()).c_str(), 1);
    velnor::ProcessAppRelauncher relauncher(
        [&] {
            std::ofstream(terminated) << "terminated\n";
            if (!stay)
                std::exit(0);
            for (;;)
                pause();
        },
        {.shell = argv[3], .giveUpAfter = std::chrono::milliseconds(std::stol(argv[4]))});
    relauncher.relaunch(argv[1]);
    return 3; // the relauncher did not end the program
}
