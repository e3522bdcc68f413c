#include "Platform/Fixtures/XServer.hpp"
#include "QtX11/Fixtures/QtX11TestApp.hpp"

#include <QEventLoop>
#include <QTimer>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <unistd.h>

// Fontconfig keeps a cache for the life of the process that Qt never hands back, and the bus library
// one buffer once a shown window reached it; neither is ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}

namespace velnor::testing {

namespace {

struct QtX11State {
    std::filesystem::path runtime;
    std::unique_ptr<XServer> server;
    std::unique_ptr<QApplication> app;
};

QtX11State& state() {
    static QtX11State shared;
    return shared;
}

// Ends Qt, then its server, before the program's static objects go.
class QtX11Environment final : public ::testing::Environment {
public:
    void TearDown() override {
        auto& s = state();
        s.app.reset();
        s.server.reset();
        if (!s.runtime.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(s.runtime, ignored);
        }
    }
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new QtX11Environment());

} // namespace

QApplication& qtX11TestApp() {
    auto& s = state();
    if (!s.app) {
        s.server = std::make_unique<XServer>();
        if (!s.server->start())
            throw std::runtime_error("no X server for the Qt tests");
        std::string pattern = (std::filesystem::temp_directory_path() / "velnor-qtx11-XXXXXX").string();
        // Owner-only, as Qt wants its runtime folder.
        if (const char* made = ::mkdtemp(pattern.data())) {
            s.runtime = made;
            ::setenv("XDG_RUNTIME_DIR", made, 1);
        }
        ::setenv("DISPLAY", s.server->display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        static int argc = 1;
        static char name[] = "test_qtx11";
        static char* argv[] = {name, nullptr};
        s.app = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    return *s.app;
}

const std::string& qtX11Display() {
    qtX11TestApp();
    return state().server->display();
}

bool processEventsUntil(const std::function<bool()>& done, Duration timeout) {
    const auto giveUp = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= giveUp)
            return false;
        // Qt's events as they come, for a short while, then a look at the condition again.
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

} // namespace velnor::testing
