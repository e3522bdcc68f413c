#pragma once

#include "App/AppEnvironment.hpp"
#include "Support/Fixtures/SimulatedPlatform.hpp"
#include "Support/MainQueue.hpp"

namespace velnor {

// The application's whole graph on a simulated platform, installed for the object's lifetime: by
// default as a test host builds it (files in folders of the run "run-test" under the home's temporary
// folder, user defaults and device token in memory); with `testHost` false as a user's launch builds
// it, in the simulated home's folders.
class TestApp {
public:
    explicit TestApp(bool testHost = true)
        : environment(simulated.platform(), mainQueue, {.testHost = testHost, .runComponent = "run-test"}) {}

    SimulatedPlatform simulated;
    MainQueue mainQueue;
    AppEnvironment environment;
};

} // namespace velnor
