#include "Qt/Fixtures/QtTestApp.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <system_error>
#include <unistd.h>

// Fontconfig keeps a cache for the life of the process that Qt never hands back; it is not ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace velnor::testing {

namespace {

struct QtState {
    std::filesystem::path runtime;
    std::unique_ptr<QApplication> app;
};

QtState& state() {
    static QtState shared;
    return shared;
}

// Ends Qt before the program's static objects go, while its plugins are still loaded.
class QtEnvironment final : public ::testing::Environment {
public:
    void TearDown() override {
        auto& s = state();
        s.app.reset();
        if (!s.runtime.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(s.runtime, ignored);
        }
    }
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment());

} // namespace

QApplication& qtTestApp() {
    auto& s = state();
    if (!s.app) {
        std::string pattern = (std::filesystem::temp_directory_path() / "velnor-qt-XXXXXX").string();
        // Owner-only, as Qt wants its runtime folder.
        if (const char* made = ::mkdtemp(pattern.data())) {
            s.runtime = made;
            ::setenv("XDG_RUNTIME_DIR", made, 1);
        }
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "test_qt";
        static char* argv[] = {name, nullptr};
        s.app = std::make_unique<QApplication>(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    return *s.app;
}

} // namespace velnor::testing
