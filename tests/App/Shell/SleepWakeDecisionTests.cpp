/*
 * Checks which action a wake takes after a sleep stopped a recording, using rows whose conditions
 * overlap so that precedence shows, and the text that action leaves in the log.
 */
#include "App/Shell/SleepWakeDecision.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

TEST(SleepWakeDecision, TheFirstMatchingRowDecides) {
    using Kind = SleepWakeDecision::Kind;
    struct Case {
        bool callActive, autoRecord, alreadyRecording;
        std::optional<std::string> blocked;
        SleepWakeDecision expected;
    };
    // The first row has a call, a block and a running recording, and the recording wins. The
    // second has a block but no call, and the missing call wins.
    const Case cases[] = {
        {true, true, true, "нет токена", {Kind::nothing, {}}},
        {false, true, false, "нет токена", {Kind::inform, {}}},
        {true, true, false, "нет токена", {Kind::blocked, "нет токена"}},
        {true, true, false, std::nullopt, {Kind::resumeRecording, {}}},
        {true, false, false, std::nullopt, {Kind::offerRecord, {}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SleepWakeDecision::decide(c.callActive, c.autoRecord, c.alreadyRecording, c.blocked),
                  c.expected)
            << c.expected.description();
}

TEST(SleepWakeDecision, DescribesItselfForTheLog) {
    EXPECT_EQ(SleepWakeDecision::decide(false, false, false, std::nullopt).description(), "inform");
    // Quotes and line breaks are escaped, so the reason stays on one log line.
    EXPECT_EQ((SleepWakeDecision{SleepWakeDecision::Kind::blocked, "Нет \"токена\""}).description(),
              "blocked(\"Нет \\\"токена\\\"\")");
    EXPECT_EQ((SleepWakeDecision{SleepWakeDecision::Kind::blocked, "две\nстроки"}).description(),
              "blocked(\"две\\nстроки\")");
    EXPECT_EQ((SleepWakeDecision{SleepWakeDecision::Kind::resumeRecording, {}}).description(),
              "resumeRecording");
}

} // namespace
} // namespace velnor
