#pragma once

#include "Platform/SystemInformation.hpp"

#include <filesystem>

namespace velnor {

// The system's own files: PRETTY_NAME of os-release with the kernel release, and the firmware's product
// name (the device tree's model on ARM boards).
class LinuxSystemInformation final : public SystemInformation {
public:
    struct Paths {
        std::filesystem::path osRelease = "/etc/os-release";
        // Read when the first is missing, as os-release(5) says.
        std::filesystem::path osReleaseFallback = "/usr/lib/os-release";
        std::filesystem::path productName = "/sys/class/dmi/id/product_name";
        std::filesystem::path deviceTreeModel = "/proc/device-tree/model";
        // None: uname's release.
        std::filesystem::path kernelRelease;
    };

    LinuxSystemInformation() = default;
    explicit LinuxSystemInformation(Paths paths)
        : paths_(std::move(paths)) {}

    std::string operatingSystemVersion() const override;
    std::optional<std::string> hardwareModel() const override;

    // PRETTY_NAME's value in an os-release text (quotes and escapes removed); none when absent.
    static std::optional<std::string> prettyName(std::string_view osRelease);

private:
    Paths paths_;
};

} // namespace velnor
