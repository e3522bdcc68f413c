#pragma once

#include "App/SimulatedMac.hpp"
#include "Support/Fixtures/TempHome.hpp"

namespace velnor {

namespace detail {
// Built before the Mac, which keeps a reference to its folders.
struct SimulatedPlatformHome {
    TempHome home;
};
} // namespace detail

// The simulated Mac (SimulatedMac) for building the application's graph in a test, in a private home
// (TempHome) removed at the end. Run its scheduler to see the simulations' messages arrive.
//
//   SimulatedPlatform simulated;
//   MainQueue mainQueue;
//   AppEnvironment environment(simulated.platform(), mainQueue, {.testHost = true, .runComponent = "run-1"});
class SimulatedPlatform : public detail::SimulatedPlatformHome, public SimulatedMac {
public:
    SimulatedPlatform()
        : SimulatedMac(home.folders(), home.path()) {}
};

} // namespace velnor
