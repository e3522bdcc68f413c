/*
 * Types into a support request box, presses its button and checks both the view tree it then
 * builds and the tickets the test server recorded. The box sends through a client pointed at the
 * fixture's server, and its answer is handled when the test runs the manual scheduler, so a test
 * presses, runs the scheduler until sending ends, and then reads the result. A sent ticket empties
 * the box; a failed one keeps the text for another try.
 */
#include "Support/Error.hpp"
#include "Support/Fixtures/ServerFixture.hpp"
#include "Support/ManualScheduler.hpp"
#include "Views/SupportRequestBox.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Ids = SupportRequestBox::Ids;
using testserver::Answer;

constexpr std::string_view kToken = "device-token-1";
constexpr std::string_view kVersion = "2.4.1 (сборка 318)";

class SupportRequestBoxTest : public ServerFixture {
protected:
    // Returns a fresh tree by value. A pointer that node() finds in it lasts until the end of that
    // full expression, so tests that look at several nodes keep the tree in a local first.
    ViewNode body() { return box.body(); }
    const ViewNode* node(const ViewNode& root, std::string_view id) { return findNode(root, id); }
    // Presses the button and waits for the answer to come back to the main queue.
    void send() {
        // A failed ASSERT here returns from send() alone; the calling test carries on with its
        // next line.
        ASSERT_TRUE(pressNode(box.body(), Ids::send));
        EXPECT_TRUE(box.sending());
        EXPECT_EQ(node(body(), Ids::send)->text, "Отправляем…");
        EXPECT_FALSE(node(body(), Ids::send)->enabled) << "one request at a time";
        ASSERT_TRUE(scheduler.runUntil([&] { return !box.sending(); }, serverCallBound));
    }

    // Members are built in this order and destroyed in reverse, so the scheduler and client
    // outlive the box that is constructed from them.
    ManualScheduler scheduler;
    Executor::RunningScope onMain{&scheduler};
    std::unique_ptr<ServerClient> client = makeClient(server.baseURL(), std::string(kToken));
    SupportRequestBox box{scheduler, *client, std::string(kVersion)};
};

TEST_F(SupportRequestBoxTest, ButtonNeedsThreeCharactersAfterTrimming) {
    struct Case {
        std::string text;
        bool enabled;
    };
    // Length is counted in characters, not bytes: "да" trims to two characters and stays disabled
    // although it takes four bytes in UTF-8, while "нет" has exactly three and passes. The 20000
    // letters show that no upper limit applies at that size.
    for (const auto& c : std::vector<Case>{{"", false},
                                           {"   \n\t ", false},
                                           {"  да \n", false},
                                           {" нет ", true},
                                           {"👍🏽👍🏽👍🏽", true},
                                           {std::string(20000, 'a'), true}}) {
        ASSERT_TRUE(typeInto(box.body(), Ids::text, c.text));
        EXPECT_EQ(node(body(), Ids::send)->enabled, c.enabled) << c.text.substr(0, 20);
        EXPECT_EQ(node(body(), Ids::send)->text, "Написать в поддержку");
    }
}

TEST_F(SupportRequestBoxTest, FieldGrowsFromThreeToSixLinesWithItsPlaceholder) {
    const ViewNode root = body();
    EXPECT_EQ(node(root, Ids::text)->kind, ViewNode::Kind::editor);
    EXPECT_EQ(node(root, Ids::text)->placeholder, "Опишите проблему или вопрос…");
    EXPECT_EQ(node(root, Ids::text)->minLines, 3);
    EXPECT_EQ(node(root, Ids::text)->maxLines, 6);
}

TEST_F(SupportRequestBoxTest, ASentTicketReachesTheServerTrimmedAndEmptiesTheBox) {
    // The outer blanks and line breaks go, but the break between the two sentences must survive,
    // since it belongs to the message.
    ASSERT_TRUE(typeInto(box.body(), Ids::text, " \n Не пишется звук.\nСовсем. \n"));
    send();
    const auto tickets = server.supportTickets();
    ASSERT_EQ(tickets.size(), 1u);
    // The whole body is compared as a string, so key order counts too. The inner line break
    // appears as the two characters \n of a JSON escape, and Cyrillic goes out unescaped.
    EXPECT_EQ(tickets[0].body, "{\"message\":\"Не пишется звук.\\nСовсем.\",\"app_version\":\"2.4.1 (сборка "
                               "318)\",\"platform\":\"mac\"}");
    EXPECT_EQ(tickets[0].deviceToken, std::string(kToken));
    EXPECT_EQ(box.text(), "");
    const ViewNode root = body();
    EXPECT_EQ(node(root, Ids::status)->text, SupportRequestBox::sentText);
    EXPECT_EQ(node(root, Ids::status)->tint, ViewNode::Tint::secondary);
    EXPECT_FALSE(node(root, Ids::send)->enabled) << "nothing left to send";
}

TEST_F(SupportRequestBoxTest, ARefusalOrALostConnectionKeepsTheTextAndSaysWhyInRed) {
    struct Case {
        const char* name;
        Answer answer;
    };
    const std::vector<Case> cases = {
        {"401", Answer::unauthorized(false)},
        {"413", Answer::text(413, "too large")},
        {"503", Answer::json(503, R"({"detail":"down"})")},
        {"not the expected JSON", Answer::json(200, R"({"ok":true})")},
        {"dropped connection", Answer::truncated(R"({"status":"ok"})", 4000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The description the client gives for this answer, as the box shows it.
        server.scriptOnce("POST", "/api/v1/support", c.answer);
        // The expected reason comes from calling the client directly against the same scripted
        // answer. That call uses up the one-time script, so the answer is scripted again before
        // the box sends.
        const std::string expected =
            "Ошибка: " +
            userDescription(failureOf(client->sendSupportTicket("проба", "v")), "неизвестная ошибка");
        server.scriptOnce("POST", "/api/v1/support", c.answer);
        const std::string text = "Где мои записи?";
        ASSERT_TRUE(typeInto(box.body(), Ids::text, text));
        send();
        EXPECT_EQ(box.text(), text);
        const ViewNode root = body();
        EXPECT_EQ(node(root, Ids::status)->text, expected);
        // Both sides of the comparison above come from the same description, so an empty one would
        // match unnoticed; this makes sure something follows the prefix.
        EXPECT_GT(expected.size(), std::string("Ошибка: ").size());
        EXPECT_EQ(node(root, Ids::status)->tint, ViewNode::Tint::red);
        EXPECT_TRUE(node(root, Ids::send)->enabled) << "the user may try again";
    }
    // Covers both the direct calls and the box's own sends in all five cases, including the 200
    // answer with unexpected JSON.
    EXPECT_TRUE(server.supportTickets().empty());
}

TEST_F(SupportRequestBoxTest, AnUnpairedMacFailsWithoutAskingTheServer) {
    auto unpaired = makeClient(server.baseURL(), std::nullopt);
    // Declared after its client, so it is destroyed first and its reference stays valid.
    SupportRequestBox alone{scheduler, *unpaired, std::string(kVersion)};
    ASSERT_TRUE(typeInto(alone.body(), Ids::text, "Привет"));
    ASSERT_TRUE(pressNode(alone.body(), Ids::send));
    ASSERT_TRUE(scheduler.runUntil([&] { return !alone.sending(); }, serverCallBound));
    // Stops the test before the next line dereferences an empty status.
    ASSERT_TRUE(alone.status());
    EXPECT_TRUE(alone.status()->starts_with("Ошибка: "));
    EXPECT_EQ(alone.text(), "Привет");
    EXPECT_TRUE(server.supportTickets().empty());
}

} // namespace
} // namespace velnor
