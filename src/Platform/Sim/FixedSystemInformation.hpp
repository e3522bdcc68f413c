/*
 * Answers both system queries from values fixed at construction.
 */
#pragma once

#include "Platform/SystemInformation.hpp"

namespace velnor::sim {

// A machine whose system and model the test chooses.
class FixedSystemInformation final : public SystemInformation {
public:
    FixedSystemInformation() = default;
    // A model of nullopt makes hardwareModel() report none; the default constructor keeps the
    // values given at the members instead.
    FixedSystemInformation(std::string os, std::optional<std::string> model)
        : os_(std::move(os))
        , model_(std::move(model)) {}

    std::string operatingSystemVersion() const override { return os_; }
    std::optional<std::string> hardwareModel() const override { return model_; }

private:
    std::string os_ = "Simulated macOS 15.0";
    std::optional<std::string> model_ = std::string("Mac15,3");
};

} // namespace velnor::sim
