#pragma once

#include "Platform/Pasteboard.hpp"

namespace velnor::sim {

// A pasteboard held in memory: for a desktop without a clipboard, and for tests.
class InMemoryPasteboard final : public Pasteboard {
public:
    void clearContents() override {
        text_.reset();
        ++changeCount_;
    }
    void setString(const std::string& text) override {
        text_ = text;
        ++changeCount_;
    }
    std::optional<std::string> string() const override { return text_; }
    int changeCount() const { return changeCount_; }

private:
    std::optional<std::string> text_;
    int changeCount_ = 0;
};

} // namespace velnor::sim
