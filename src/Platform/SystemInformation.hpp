#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velnor {

// What reports say about the machine: the operating system's version text and the hardware model.
class SystemInformation {
public:
    virtual ~SystemInformation() = default;

    // The system's name and version with the kernel release ("Debian GNU/Linux 12 (bookworm) 6.1.0-18").
    virtual std::string operatingSystemVersion() const = 0;
    // The hardware model; none when the machine names none.
    virtual std::optional<std::string> hardwareModel() const = 0;

    // The processor architecture this program was built for ("x86_64", "arm64").
    static std::string_view architecture();
};

inline std::string_view SystemInformation::architecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__i386__)
    return "i386";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv)
    return "riscv64";
#else
    return "unknown";
#endif
}

} // namespace velnor
