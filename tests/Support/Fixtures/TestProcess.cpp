// What every test executable has, linked in through the marker symbol (the test folders' link options
// name it): the test-host marker, and a structured log for the whole process. A test that reads the
// log installs a writer of its own over this one (VelLog::ScopedWriter).

#include "Services/Log/VelLog.hpp"
#include "Services/Log/VelLogWriter.hpp"
#include "Support/Clock.hpp"
#include "Support/SystemLog.hpp"

#include <gtest/gtest.h>

// Its presence tells the application that a test host runs it, as a test framework's class being
// loadable does on the desktop platform.
extern "C" {
extern const bool velnor_test_host_marker;
const bool velnor_test_host_marker = true;
}

namespace velnor {
namespace {

// Records are taken and mirrored to standard error, but written to no file. Never torn down: threads
// a test left behind may still log while the process exits. The mirror has a sink of its own: its
// queue writes after the record was logged, when the default sink may be a test's capture sink that
// has gone with its test.
class TestProcessLog final : public ::testing::Environment {
public:
    void SetUp() override {
        static VelLogWriter* const writer = [] {
            VelLogWriter::Options options;
            options.systemLogSink = new StderrLogSink;
            return new VelLogWriter(options, SystemClock::instance(), "com.velnor.tests.vellog");
        }();
        VelLog::setWriter(writer);
    }
};

[[maybe_unused]] ::testing::Environment* const testProcessLog =
    ::testing::AddGlobalTestEnvironment(new TestProcessLog);

} // namespace
} // namespace velnor
