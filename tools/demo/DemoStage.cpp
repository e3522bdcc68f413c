/*
 * Sets up and takes down the world a demo scenario runs in. The server's address goes into the
 * bundle and the bundle into the environment, so startServer comes before installBundle, and both
 * come before makeApplication.
 */
#include "DemoStage.hpp"

#include "DemoConsole.hpp"

#include <fmt/format.h>

namespace velnor::demo {

using namespace std::chrono_literals;

DemoStage::DemoStage(const DemoOptions& options, DemoConsole& console)
    : options_(options)
    , console_(console)
    , folders_(options.output / "home", {{"TMPDIR", (options.output / "tmp").string()}}, "anna",
               "Анна Петрова")
    , mac_(folders_, options.output / "home")
    , pace_(mac_.clock, options.realTime) {}

DemoStage::~DemoStage() {
    // The application goes first, while the server it talks to still answers; member destruction
    // alone would come after the stop.
    environment_.reset();
    server_.stop();
}

void DemoStage::say(std::string_view text) {
    console_.line(seconds(), text);
}

bool DemoStage::fail(std::string what) {
    failure_ = std::move(what);
    return false;
}

void DemoStage::startServer() {
    server_.start();
    say(fmt::format("Test server listening on {}", server_.baseURL().toString()));
}

void DemoStage::installBundle() {
    mac_.bundle = BundleInfo(options_.output / "home" / "Velnor.app",
                             BundleInfo::Dictionary{
                                 {"CFBundleIdentifier", std::string(SimulatedMac::bundleIdentifier)},
                                 {"CFBundleShortVersionString", std::string("2.4.1")},
                                 {"CFBundleVersion", std::string("318")},
                                 {"VelnorServerURL", server_.baseURL().toString()},
                             });
    std::filesystem::create_directories(mac_.bundle.resourcesPath());
    installSpeechModel(mac_.bundle, options_.model);
}

AppDelegate& DemoStage::makeApplication() {
    environment_ = std::make_unique<AppEnvironment>(mac_.platform(), mac_.clock, AppEnvironment::Options{});
    // A borrowed pointer into the environment's graph, valid only as long as environment_ lives.
    delegate_ = &environment_->makeDelegate(AppDelegateOptions{});
    return *delegate_;
}

void DemoStage::closeApplication(const std::function<void()>& quiet) {
    if (environment_) {
        quiet();
        // The condition is never met, so the clock runs on for 300 ms and late answers still find
        // their queues.
        pace_.until([] { return false; }, 300ms);
    }
    delegate_ = nullptr;
    environment_.reset();
}

} // namespace velnor::demo
