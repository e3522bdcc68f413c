#pragma once

// Velnor's own crash record on Linux, which has no system service that hands a crashed program its
// diagnostics at the next start. Handlers for the crashing signals write "<pid>.crash" into the
// "crash-diagnostics" folder of the data folder with async-signal-safe calls only (the signal and its
// code, the version, the return addresses with their module and offset, unsymbolised), then let the
// signal end the process as it would have. An uncaught exception adds its type and text first. The next
// start reads the records of other processes (LinuxCrashRecords) and deletes each once delivered.

#include "Platform/SystemCrashSource.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace velnor {

class LinuxCrashCapture {
public:
    LinuxCrashCapture() = delete;

    static constexpr std::string_view folderName = "crash-diagnostics";
    static constexpr std::string_view magicLine = "velnor-crash 1";

    // Installs the handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGTRAP on an alternate
    // stack and the terminate hook, with everything the handler needs prepared now. Once per process;
    // false when the folder cannot be made or the handlers cannot be installed.
    static bool install(const std::filesystem::path& dataFolder, std::string_view version,
                        std::string_view build);

    static std::filesystem::path folder(const std::filesystem::path& dataFolder) {
        return dataFolder / folderName;
    }
    static std::filesystem::path recordPath(const std::filesystem::path& dataFolder, std::int32_t pid);

    // A record as the handler writes it; none for an empty, truncated or foreign one.
    static std::optional<CrashDiagnostic> parseRecord(std::string_view text);
};

// The records earlier processes left in the data folder, delivered once at registration.
class LinuxCrashRecords final : public SystemCrashSource {
public:
    // `ownPid`'s record (this process's own, were it to crash now) is never read.
    LinuxCrashRecords(std::filesystem::path dataFolder, std::int32_t ownPid);

    // Reads the records on the calling thread, delivers the readable ones in the order they were written
    // and deletes every record read, readable or not.
    void registerSubscriber(Delivery onCrashes) override;
    void unregister() override {}

private:
    std::filesystem::path dataFolder_;
    std::int32_t ownPid_;
};

} // namespace velnor
