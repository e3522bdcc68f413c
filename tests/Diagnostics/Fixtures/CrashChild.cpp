// A program that starts as the application does for crash reporting (the capture installed, the
// reporter's launch writing this run's session marker) and then crashes: "segv" dereferences null,
// "throw" lets an exception escape. Usage: velnor-crash-child <data folder> segv|throw

#include "Diagnostics/CrashReporter.hpp"
#include "Platform/Host/LinuxCrashCapture.hpp"
#include "Platform/Sim/FixedSystemInformation.hpp"
#include "Services/Server/DiagnosticsSending.hpp"
#include "Support/ManualScheduler.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

class NoSender final : public velnor::DiagnosticsSending {
public:
    velnor::Task<velnor::DiagnosticsResponse>
    sendDiagnostics(std::string, std::string, std::optional<std::string>, std::optional<std::string>,
                    std::optional<std::vector<std::uint8_t>>, std::optional<std::string>) override {
        co_return velnor::DiagnosticsResponse{};
    }
};

// The null check of the undefined-behaviour sanitizer would end the program before the signal. The
// pointer is itself volatile: an optimising build would otherwise drop a store it can see goes to null.
[[gnu::noinline]] __attribute__((no_sanitize("undefined"))) void crashByNull() {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

} // namespace

int main(int argc, char** argv) {
    using namespace velnor;
    if (argc != 3)
        return 2;
    const std::filesystem::path data = argv[1];
    const std::string mode = argv[2];
    if (!LinuxCrashCapture::install(data, "1.5.0", "30"))
        return 3;
    ManualScheduler scheduler;
    sim::FixedSystemInformation system;
    NoSender sender;
    auto reporter = std::make_shared<CrashReporter>(
        CrashReporter::Environment{.mainQueue = scheduler, .system = system, .bundle = BundleInfo("/", {})},
        std::make_unique<DiagnosticsReportQueue>(data / "diagnostics-queue"),
        std::make_unique<SessionMarker>(data), sender);
    {
        Executor::RunningScope onMain(&scheduler);
        reporter->launch("1.5.0", "30");
    }
    std::fflush(nullptr);
    if (mode == "segv")
        crashByNull();
    if (mode == "throw")
        throw std::runtime_error("boom\nsecond line");
    return 4;
}
