/*
 * Follows a dictated clip from the queue through recognition to its delivery, with the failures on
 * the way. The rig's dictate records a clip and returns its path; answer and fail then settle a
 * recogniser call by its number, or a reply function answers at once. Clips are recognised one at
 * a time, and a watchdog on the simulated clock frees the queue when a call does not return. Most
 * tests replace delivery with a scripted result and look at sounds, banners, history and log
 * events. The last ones use the real inserter on simulated fields, and then the recogniser with a
 * synthetic model.
 */
#include "Dictation/Fixtures/DictationDeliveryRig.hpp"
#include "Support/Async.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Sound = DictationSound;
using Result = DictationController::DeliveryResult;
using SimSubrole = sim::SimulatedAccessibilityElements::Subrole;

TEST_F(DictationRecognitionTest, ClipsAreRecognisedOneAtATimeOldestFirst) {
    arm();
    const auto first = dictate();
    EXPECT_EQ(recognizer.asked, std::vector{first});
    const auto second = dictate();
    const auto third = dictate();
    EXPECT_EQ(recognizer.asked, std::vector{first}) << "the others wait";
    // The list includes the clip being recognised, while the depth in the log counts only those
    // waiting behind it.
    EXPECT_EQ(controller->queuedClips(), (std::vector{first, second, third}));
    EXPECT_TRUE(log.mentions("queued behind active recognition (depth 1)"));
    EXPECT_TRUE(log.mentions("queued behind active recognition (depth 2)"));
    EXPECT_TRUE(controller->isProcessingClips());
    // Not audio at all: the length is 0, the clip is still recognised.
    EXPECT_EQ(log.events("dictationClipCaptured").at(0).context->at("clipSec"), "0.00");

    // Finishing a call does two things at once: the clip's file is deleted and the next clip goes
    // to the recogniser.
    answer(0, "один");
    EXPECT_EQ(recognizer.asked, (std::vector{first, second}));
    EXPECT_FALSE(std::filesystem::exists(first)) << "recognised clips are deleted";
    EXPECT_TRUE(std::filesystem::exists(second));
    answer(1, "два");
    answer(2, "три");
    EXPECT_EQ(texts(), (std::vector<std::string>{"один", "два", "три"}));
    // Deliveries run oldest first, the history newest first.
    EXPECT_EQ(history(), (std::vector<std::string>{"три", "два", "один"}));
    EXPECT_EQ(count(Sound::glass), 3u);
    EXPECT_FALSE(controller->isProcessingClips());
    EXPECT_TRUE(controller->queuedClips().empty());
    EXPECT_GE(drained, 1);
    EXPECT_TRUE(failureBanners().empty());
}

TEST_F(DictationRecognitionTest, TheWatchdogReleasesAClipWhoseRecogniserNeverReturns) {
    arm();
    const auto stuck = dictate();
    const auto next = dictate();
    scheduler.advance(117s); // 2 s already passed while the second clip was held
    EXPECT_TRUE(failureBanners().empty());
    EXPECT_EQ(count(Sound::basso), 0u);
    // The first clip has now waited 2 + 117 + 2 = 121 s. At 119 s nothing had happened yet, so the
    // limit of 120 s lies between the two checks.
    scheduler.advance(2s);
    EXPECT_EQ(failureBanners(), std::vector{stuck});
    EXPECT_EQ(count(Sound::basso), 1u);
    EXPECT_TRUE(std::filesystem::exists(stuck)) << "kept for the banner's action";
    EXPECT_EQ(recognizer.asked, (std::vector{stuck, next})) << "the next clip starts at once";
    const auto timedOut = log.only("dictationClipTimedOut");
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(timedOut->context->at("clip"), stuck.filename().string());
    EXPECT_EQ(timedOut->context->at("afterSec"), "120");

    // The late text is only remembered; its file stays where the banner points, and the ticket it
    // finishes no longer holds the queue.
    answer(0, "поздно");
    EXPECT_TRUE(deliveries.empty());
    EXPECT_EQ(history(), std::vector<std::string>{"поздно"});
    EXPECT_TRUE(std::filesystem::exists(stuck));
    EXPECT_EQ(log.events("dictationLateResultKept").size(), 1u);
    // The second clip is the one being transcribed; the late answer to the first must not end its
    // turn.
    EXPECT_TRUE(controller->isTranscribing());
    EXPECT_EQ(controller->queuedClips(), std::vector{next});

    answer(1, "вовремя");
    EXPECT_EQ(texts(), std::vector<std::string>{"вовремя"});
    EXPECT_EQ(failureBanners().size(), 1u);
}

TEST_F(DictationRecognitionTest, ALateTextForAPasswordFieldIsNotEvenRemembered) {
    // The simulated elements are given a function that moves the test clock, so the delays they
    // make cost no real time.
    sim::SimulatedAccessibilityElements elements([this](Duration d) { scheduler.advance(d); }, scheduler);
    const auto password = elements.addField(kEditor, 1, {.subrole = SimSubrole::secure});
    // The focus is set before the clip is dictated, so the controller can learn that the text is
    // meant for a password field.
    elements.focus(password);
    focusElements = &elements;
    arm();
    dictate();
    // The call began when the clip ended, so a full 2 min brings it to the 120 s limit.
    scheduler.advance(2min);
    fail(0, std::make_exception_ptr(CancellationError()));
    EXPECT_EQ(log.events("dictationCancelledAfterTimeout").size(), 1u);
    EXPECT_EQ(failureBanners().size(), 1u) << "a late error adds nothing";

    dictate();
    scheduler.advance(2min);
    // An ordinary late text would go into the history. This one belongs to a password field, so it
    // is dropped altogether.
    answer(1, "секрет");
    EXPECT_TRUE(history().empty());
    EXPECT_TRUE(deliveries.empty());
}

// Once a text is being delivered its ticket is finished: the watchdog finds nothing, so delivered text
// never gets a failure banner and no banner points at a deleted clip.
TEST_F(DictationRecognitionTest, TheWatchdogNeverReportsDeliveredTextOrAMissingClip) {
    struct Case {
        const char* name;
        Duration answerAfter;
        bool banner;
        bool delivered;
    };
    // The rows straddle the limit of 120 s. In the first the answer comes 117 s after the
    // dictation and the delivery is still open 10 s later, at 127 s, yet there is no banner. In
    // the second the answer comes at 123 s, after the watchdog has already reported the clip.
    const Case cases[] = {
        {"answered just before, delivered slowly", 119s, false, true},
        {"answered after the watchdog", 125s, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The new controller and the emptied lists let each row start with no calls, banners or
        // deliveries of its own.
        controller.reset();
        recognizer.waiting.clear();
        recognizer.asked.clear();
        notifications.calls.clear();
        deliveries.clear();
        arm();
        std::optional<Promise<Result>> slow;
        // Set after arm, which makes the new controller. The delivery is held on a promise so that
        // the watchdog's moment passes while it is still under way.
        controller->deliverText = [&](DictationController::Delivery delivery) -> Task<Result> {
            deliveries.push_back(delivery);
            co_return co_await Promise<Result>::await([&](Promise<Result> p) { slow = p; });
        };
        const auto url = dictate();
        scheduler.advance(c.answerAfter - 2s);
        answer(recognizer.waiting.size() - 1, "текст");
        scheduler.advance(10s);
        // Empty in the second row, where the late text is not delivered and there is nothing to
        // resolve.
        if (slow)
            slow->resolve(Result::inserted("ax", kEditor));
        scheduler.runUntilIdle();
        EXPECT_EQ(!failureBanners().empty(), c.banner);
        EXPECT_EQ(!deliveries.empty(), c.delivered);
        for (const auto& shown : failureBanners())
            EXPECT_TRUE(std::filesystem::exists(shown)) << "a banner points at a kept clip";
        // A clip's file is kept exactly when a banner points at it; otherwise it is deleted with
        // its delivery.
        EXPECT_EQ(std::filesystem::exists(url), c.banner);
        EXPECT_FALSE(controller->isTranscribing());
    }
}

TEST_F(DictationRecognitionTest, FailuresKeepTheClipAndNeverStopTheQueue) {
    struct Case {
        const char* name;
        // The recogniser's answer: a text, or else an error.
        std::optional<std::string> text;
        std::exception_ptr error;
        bool banner;
        bool kept;
        std::optional<Sound> sound;
        const char* event;
    };
    // An error keeps the clip, and a banner and the basso sound report it. A cancellation keeps
    // the clip too but stays silent. An empty text is a normal result: its clip is deleted and a
    // tink played, with no banner.
    const Case cases[] = {
        {"the recogniser throws", std::nullopt, std::make_exception_ptr(Error("сломалось", "Test", 7)), true,
         true, Sound::basso, "dictationTranscribeFailed"},
        {"the recogniser is cancelled", std::nullopt, std::make_exception_ptr(CancellationError()), false,
         true, std::nullopt, "dictationCancelledAfterTimeout"},
        {"an empty text", "", nullptr, false, false, Sound::tink, "dictationRecognized"},
    };
    arm();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        notifications.calls.clear();
        soundsPlayed.clear();
        const auto url = dictate();
        // The newest call is the one for this clip, since the calls of earlier rows stay in the
        // list.
        const std::size_t call = recognizer.waiting.size() - 1;
        if (c.text)
            answer(call, *c.text);
        else
            fail(call, c.error);
        EXPECT_EQ(failureBanners(), c.banner ? std::vector{url} : std::vector<std::filesystem::path>{});
        EXPECT_EQ(std::filesystem::exists(url), c.kept);
        // The pop is the cue from the start of the recording, so it comes before the sound of the
        // result.
        std::vector<Sound> sounds{Sound::pop};
        if (c.sound)
            sounds.push_back(*c.sound);
        EXPECT_EQ(played(), sounds);
        EXPECT_EQ(log.events(c.event).size(), 1u);
        EXPECT_FALSE(controller->isTranscribing());
    }
    // Of the three rows only the thrown error is reported; the cancellation and the empty text are
    // not.
    ASSERT_EQ(errors->reports.size(), 1u);
    EXPECT_EQ(errors->reports[0].code, ClientErrorCode::recognitionFailed);
    EXPECT_EQ(errors->reports[0].context,
              (std::map<std::string, std::string>{{"source", "dictation"}, {"engine", "gigaam"}}));
    EXPECT_TRUE(deliveries.empty());

    // The queue goes on.
    recognizer.reply = [](const std::filesystem::path&) { return std::string("дальше"); };
    dictate();
    EXPECT_EQ(texts(), std::vector<std::string>{"дальше"});
}

TEST_F(DictationRecognitionTest, AClipTheRecorderCouldNotWriteIsStillRecognised) {
    arm();
    key(true);
    scheduler.advance(2s);
    // The failure comes while the key is still down. Recording stops at once, and what was written
    // so far goes to the recogniser without waiting for the release.
    controller->recorder().onWriteFailure();
    scheduler.runUntilIdle();
    EXPECT_FALSE(fake->isRecording());
    EXPECT_EQ(recognizer.asked.size(), 1u);
    EXPECT_EQ(notices(), std::vector<std::string>{"clipWriteFailed"});
    EXPECT_EQ(count(Sound::basso), 1u);
    EXPECT_EQ(log.events("dictationClipWriteFailedStopped").size(), 1u);
    key(false);
}

// --- What becomes of a recognised text ---

TEST_F(DictationRecognitionTest, EachDeliveryResultGivesItsSoundNoticeAndHistory) {
    struct Case {
        const char* name;
        Result result;
        bool remembered;
        bool lastInsertSet;
        Sound sound;
        const char* notification;
    };
    // The last insert is set only when the target process is known. A moved focus still counts as
    // success, with the glass sound and a place in the history, but a notification says the text
    // is on the clipboard. A password field leaves nothing in the history.
    const Case cases[] = {
        {"inserted into a known process", Result::inserted("ax", kEditor), true, true, Sound::glass, nullptr},
        {"inserted, process unknown", Result::inserted("cmdv", std::nullopt), true, false, Sound::glass,
         nullptr},
        {"a password field", Result::passwordField("ax"), false, false, Sound::basso,
         "notifyDictationNotice"},
        {"the focus moved", Result::focusMoved("app"), true, false, Sound::glass,
         "notifyDictationInClipboard"},
    };
    recognizer.reply = [](const std::filesystem::path& url) { return url.stem().string(); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new controller starts with no history and no last insert, so the sizes checked below
        // belong to this row alone.
        controller.reset();
        notifications.calls.clear();
        soundsPlayed.clear();
        deliveryResult = c.result;
        arm();
        const auto url = dictate();
        EXPECT_EQ(history().size(), c.remembered ? 1u : 0u);
        EXPECT_EQ(controller->lastInsert().has_value(), c.lastInsertSet);
        EXPECT_EQ(played().back(), c.sound);
        const auto names = notifications.names();
        if (c.notification) {
            EXPECT_EQ(std::ranges::count(names, c.notification), 1);
        }
        // The sum over both kinds shows that the other notification was not sent as well.
        EXPECT_EQ(notifications.count("notifyDictationNotice") +
                      notifications.count("notifyDictationInClipboard"),
                  c.notification ? 1u : 0u);
        if (c.result.kind == Result::Kind::passwordField) {
            EXPECT_EQ(notices(), std::vector<std::string>{"passwordField"});
        }
    }
}

TEST_F(DictationRecognitionTest, TheHistoryKeepsTheTenNewestWhileTheSettingAllows) {
    int n = 0;
    recognizer.reply = [&n](const std::filesystem::path&) { return "текст " + std::to_string(++n); };
    arm();
    // Eleven texts for ten places: the first is pushed out, leaving 11 at the front and 2 at the
    // back.
    for (int i = 0; i < 11; ++i)
        dictate();
    const auto kept = history();
    ASSERT_EQ(kept.size(), 10u);
    EXPECT_EQ(kept.front(), "текст 11");
    EXPECT_EQ(kept.back(), "текст 2");

    // Switching the setting off also clears what was already kept, once the change has gone
    // through the scheduler.
    settings.dictationKeepsHistory().set(false);
    scheduler.runUntilIdle();
    EXPECT_TRUE(history().empty());
    dictate();
    EXPECT_TRUE(history().empty());
    EXPECT_EQ(deliveries.size(), 12u) << "the text is still delivered";
}

TEST_F(DictationRecognitionTest, TheFollowUpRuleDecidesByProcessElementTimeAndNewline) {
    sim::SimulatedAccessibilityElements elements([this](Duration d) { scheduler.advance(d); }, scheduler);
    const auto field = elements.addField(kEditor, 1, {});
    // Both fields belong to the same process, so only the element can tell them apart.
    const auto other = elements.addField(kEditor, 1, {});
    elements.focus(field);
    focusElements = &elements;
    std::string next = "первый";
    // The reply reads the variable at the time of the call, so each row can set its own text.
    recognizer.reply = [&next](const std::filesystem::path&) { return next; };
    arm();
    dictate();
    EXPECT_FALSE(deliveries.back().followUp) << "nothing to follow";
    struct Case {
        const char* name;
        Duration pause;
        bool otherElement;
        std::string text;
        bool followUp;
    };
    // A dictation takes 2 s, so pauses of 87 s and 88 s give 89 s and 90 s; the first still
    // follows, the second no longer does. The rows build on each other: the second is refused
    // because the text before it ended with a newline, although only seconds have passed.
    const Case cases[] = {
        {"89 s later, same field", 87s, false, "второй\n", true},
        {"after a text that ended with a newline", 1s, false, "третий", false},
        {"90 s later", 88s, false, "четвёртый", false},
        {"another element of the same process", 1s, true, "пятый", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        next = c.text;
        elements.focus(c.otherElement ? other : field);
        scheduler.advance(c.pause);
        dictate();
        EXPECT_EQ(deliveries.back().followUp, c.followUp);
    }
}

TEST_F(DictationRecognitionTest, ThreeEmptyResultsOfLongEnoughClipsInARowWarnOnce) {
    // Lengths on both sides of the 2 s threshold and exactly on it; a clip of exactly 2 s counts.
    const auto long2_5 = silentWav(home.path() / "long.wav", 2.5);
    const auto short1_9 = silentWav(home.path() / "short.wav", 1.9);
    const auto exactly2 = silentWav(home.path() / "two.wav", 2.0);
    recognizer.reply = [](const std::filesystem::path&) { return std::string(); };
    arm();
    auto emptyClip = [&](const std::filesystem::path& audio) {
        fake->setContent(audio);
        dictate();
    };
    auto warnings = [&] { return std::ranges::count(notices(), std::string("noSpeech")); };

    // The count goes 1, still 1 for the short clip, 2, and then 3 with the clip of exactly 2 s,
    // which gives the warning and the report.
    emptyClip(long2_5);
    emptyClip(short1_9); // neither counts nor resets
    emptyClip(long2_5);
    EXPECT_EQ(warnings(), 0);
    emptyClip(exactly2);
    EXPECT_EQ(warnings(), 1);
    ASSERT_EQ(errors->reports.size(), 1u);
    EXPECT_EQ(errors->reports[0].code, ClientErrorCode::emptyRecognitionStreak);
    EXPECT_EQ(errors->reports[0].message, "3 empty recognitions in a row");
    EXPECT_EQ(errors->reports[0].context,
              (std::map<std::string, std::string>{
                  {"lastClipSec", "2.00"}, {"lastCold", "0"}, {"engine", "gigaam"}}));

    // The next streak starts from one; a text in between or a gap of more than 600 s restarts it.
    emptyClip(long2_5);
    emptyClip(long2_5);
    recognizer.reply = [](const std::filesystem::path&) { return std::string("слово"); };
    // This clip has a text, so the two empty ones before it no longer count.
    dictate();
    recognizer.reply = [](const std::filesystem::path&) { return std::string(); };
    emptyClip(long2_5);
    emptyClip(long2_5);
    // Two more empty clips have gone by; a gap of 601 s is just over the limit, so the next one
    // counts as the first again and the warning comes at the third.
    scheduler.advance(601s);
    emptyClip(long2_5);
    EXPECT_EQ(warnings(), 1);
    emptyClip(long2_5);
    EXPECT_EQ(warnings(), 1);
    emptyClip(long2_5);
    EXPECT_EQ(warnings(), 2);
    // Every empty clip plays its tink, including the short one: 4 + 2 + 2 + 3 = 11.
    EXPECT_EQ(count(Sound::tink), 11u);
}

// --- The real inserter into simulated fields ---

TEST_F(DictationDeliveryTest, TheTextLandsInTheFocusedFieldOrOnTheClipboardOrNowhere) {
    arm();
    dictate();
    answer(0, "привет мир");
    EXPECT_EQ(elements.field(editor).text, "привет мир");
    EXPECT_EQ(controller->lastInsert()->pid, kEditor);

    // The focus moves while the clip is recognised: the text waits on the clipboard.
    dictate();
    // The clip was dictated for the editor, and the focus has moved by the time its text comes.
    // The browser's field must stay empty, since the text was not meant for it.
    elements.focus(browser);
    answer(1, "в буфер");
    EXPECT_EQ(pasteboard.string(), "в буфер");
    EXPECT_TRUE(elements.field(browser).text.empty());
    EXPECT_EQ(notifications.count("notifyDictationInClipboard"), 1u);
    EXPECT_EQ(history().front(), "в буфер");

    // A password field gets nothing.
    elements.focus(password);
    dictate();
    answer(2, "секрет");
    EXPECT_TRUE(elements.field(password).text.empty());
    EXPECT_EQ(notices(), std::vector<std::string>{"passwordField"});
    // The front of the history is still the earlier text, so the secret was not remembered.
    EXPECT_EQ(history().front(), "в буфер");
    EXPECT_EQ(played().back(), Sound::basso);
}

// Quitting with a clip in flight whose text goes by paste: the paste is made and the user's clipboard
// is back before the quit returns.
TEST_F(DictationDeliveryTest, QuittingWhileALongTextIsPastedGivesTheClipboardBack) {
    // A field whose value cannot be set directly makes the inserter go by paste, which borrows the
    // user's clipboard for a while.
    elements.update(editor, [](auto& field) { field.settable = false; });
    const std::string longText(150, 'a');
    arm();
    dictate();
    // The clip wait is over just as the text is handed to the insert queue.
    answer(0, longText);
    ASSERT_TRUE(controller->isTranscribing()) << "the paste is under way";
    // Nothing moves the scheduler after this call, so the paste and the return of the clipboard
    // have to be finished inside it.
    controller->shutDown(0);
    EXPECT_EQ(front.pastes(), std::vector<std::string>{longText});
    EXPECT_EQ(pasteboard.string(), "буфер пользователя");
}

// The application's recogniser with the synthetic model: a spoken clip lands in the field; a clip that
// is no audio, or empty, fails with its banner and is kept.
TEST_F(DictationRecognitionWithModelTest, ASpokenClipLandsAndABrokenOneIsKeptWithItsBanner) {
    const auto spoken = home.path() / "spoken.wav";
    // Half a second of silence, two of voice and half a second of silence make a clip of 3 s.
    speechtest::writeWav(
        spoken,
        speechtest::joined({speechtest::silence(0.5), speechtest::lowVoice(2), speechtest::silence(0.5)}),
        speechtest::rate, 1);
    const auto empty = home.path() / "empty.wav";
    // Creating the stream and dropping it at once leaves a file of zero bytes.
    std::ofstream{empty};
    struct Case {
        const char* name;
        std::optional<std::filesystem::path> audio;
        bool recognised;
    };
    const Case cases[] = {
        {"spoken", spoken, true},
        {"not audio", std::nullopt, false},
        {"empty", empty, false},
    };
    arm();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        notifications.calls.clear();
        // No value takes the recorder back to its own content, which is not audio; otherwise the
        // spoken file from the row before would be used again.
        fake->setContent(c.audio);
        const auto url = dictate();
        scheduler.runUntilIdle();
        EXPECT_FALSE(controller->isProcessingClips());
        EXPECT_EQ(std::filesystem::exists(url), !c.recognised);
        EXPECT_EQ(failureBanners(), c.recognised ? std::vector<std::filesystem::path>{} : std::vector{url});
    }
    // The field holds the one word after all three clips, so the two failed ones added nothing.
    // Lowercasing leaves the capital letter out of the comparison.
    EXPECT_EQ(text::lowercased(elements.field(editor).text), "привет");
}

} // namespace
} // namespace velnor
