#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velnor {

// The computer's model identifier, the default device name at pairing. The kernel value "hw.model"
// is read, on Linux, from the firmware's product name.
class MacModel {
public:
    MacModel() = delete;

    // Answers a kernel value by name; none when it cannot be read.
    using Reader = std::function<std::optional<std::string>(std::string_view name)>;

    static constexpr std::string_view modelName = "hw.model";
    static constexpr std::string_view fallback = "Mac";
    static constexpr std::size_t maxLength = 128;
    static constexpr const char* productNameFile = "/sys/class/dmi/id/product_name";

    // Never empty: the trimmed model without control characters, at most 128 characters, or "Mac".
    static std::string hardwareIdentifier();
    static std::string hardwareIdentifier(const Reader& read);
    // The system's values: "hw.model" from `productName` (the firmware's file by default).
    static std::optional<std::string> systemValue(std::string_view name,
                                                  const std::filesystem::path& productName = productNameFile);
    // The text of a small file up to its first zero byte, as UTF-8 (ill-formed bytes repaired); none
    // when it cannot be read or is empty.
    static std::optional<std::string> readValueFile(const std::filesystem::path& path);
};

} // namespace velnor
