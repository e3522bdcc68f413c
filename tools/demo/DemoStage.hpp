#pragma once

#include "App/AppEnvironment.hpp"
#include "App/Shell/AppDelegate.hpp"
#include "App/SimulatedMac.hpp"
#include "DemoPace.hpp"
#include "DemoScenario.hpp"
#include "Platform/Host/XdgSystemFolders.hpp"
#include "Support/Executor.hpp"
#include "test-server/TestServer.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velnor::demo {

class DemoConsole;

// What every scenario plays on: the test server, the simulated Mac with its user's home and temporary
// folder under the output folder, its clock running the main queue at the demo's pace, and the
// application once launched. A scenario says what happens, step by step, and fails with what went wrong.
class DemoStage {
public:
    const std::string& failure() const { return failure_; }

protected:
    DemoStage(const DemoOptions& options, DemoConsole& console);
    ~DemoStage();
    DemoStage(const DemoStage&) = delete;
    DemoStage& operator=(const DemoStage&) = delete;

    void say(std::string_view text);
    double seconds() const { return toSeconds(pace_.elapsed()); }
    bool fail(std::string what);

    void startServer();
    // The application's bundle, pointing at the test server, with the speech model in it.
    void installBundle();
    // Builds the application's graph and its delegate, not yet launched.
    AppDelegate& makeApplication();
    // Ends the application: `quiet` stops what would start more work, work still on its way answers
    // onto the graph's queues, then the graph goes. Scenarios call it from their destructors.
    void closeApplication(const std::function<void()>& quiet);

    const DemoOptions& options_;
    DemoConsole& console_;
    testserver::TestServer server_;
    XdgSystemFolders folders_;
    SimulatedMac mac_;
    Executor::RunningScope onMain_{&mac_.clock};
    DemoPace pace_;
    std::unique_ptr<AppEnvironment> environment_;
    AppDelegate* delegate_ = nullptr;

private:
    std::string failure_;
};

} // namespace velnor::demo
