/*
 * Tests dictation sessions that go on without the key being held. The combination latches a
 * session or ends it, the clip limit cuts it into clips that follow one another, and the dictation
 * key or Esc can finish it. The controller works through a scheduler, so a helper triggers one
 * input and then drains the queue before the test looks at the state. Clips come from a fake
 * recorder, and a scripted recogniser notes which of them it was asked for.
 */
#include "Dictation/Fixtures/DictationRecognitionRig.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using namespace std::chrono_literals;
using Sound = DictationSound;

class DictationLongSessionTest : public DictationRecognitionTest {
protected:
    void combo() {
        controller->triggerLongDictationCombo();
        scheduler.runUntilIdle();
    }
    // The recorder's clip limit is reached.
    void cut() {
        // The tests fire the recorder's callback themselves after moving the clock, which makes
        // the moment of the cut exact.
        controller->recorder().onAutoStop();
        scheduler.runUntilIdle();
    }
    void esc() {
        controller->monitor().onEscDiscard();
        scheduler.runUntilIdle();
    }
    bool latched() { return controller->monitor().isLongSessionActive(); }
};

TEST_F(DictationLongSessionTest, TheCombinationWhileHoldingKeepsTheHeldClipGoing) {
    arm();
    key(true);
    scheduler.advance(1s);
    // The clip's path serves as its identity: if it is unchanged later, the recording was neither
    // stopped nor split.
    const auto held = fake->recording();
    combo();
    EXPECT_TRUE(latched());
    key(false);
    EXPECT_EQ(fake->recording(), held) << "releasing the key does not end the session";
    scheduler.advance(5s);
    combo();
    EXPECT_FALSE(fake->isRecording());
    EXPECT_FALSE(latched());
    // One clip covers both the second of holding and the five seconds after it.
    EXPECT_EQ(recognizer.asked, std::vector{*held});
    // Latching plays the morse sound; ending the session does not play it again.
    EXPECT_EQ(count(Sound::morse), 1u);
    EXPECT_EQ(state(), State::idle);
}

TEST_F(DictationLongSessionTest, TheStandaloneShortcutStartsASessionFromIdle) {
    arm();
    combo();
    EXPECT_EQ(state(), State::recording);
    EXPECT_EQ(played(), std::vector<Sound>{Sound::morse});
    // The start cue follows 150 ms after the recording has begun, so at first the morse sound
    // stands alone.
    scheduler.advance(150ms);
    EXPECT_EQ(played(), (std::vector<Sound>{Sound::morse, Sound::pop}));
    scheduler.advance(3s);
    combo();
    EXPECT_EQ(recognizer.asked.size(), 1u);
    EXPECT_EQ(state(), State::idle);

    // A start that fails starts no session and plays no morse.
    soundsPlayed.clear();
    // From here the recorder refuses to start, so the combination must leave nothing latched
    // behind.
    fake->failStarts(std::make_exception_ptr(DictationError::of(DictationError::Kind::noInputDevice)));
    combo();
    EXPECT_FALSE(latched());
    EXPECT_EQ(played(), std::vector<Sound>{Sound::basso});
}

TEST_F(DictationLongSessionTest, ClipsAreCutAtTheLimitUntilTheSessionCap) {
    // One row describes how recording begins, how many times it is cut and what is left after the
    // last cut.
    struct Case {
        const char* name;
        bool held;
        bool latch;
        int cuts;
        // After the last cut: still recording, in a fresh clip.
        bool recordingAfter;
        std::size_t pops;
    };
    // With 300 s to a clip, 24 cuts make 24 × 300 = 7200 s, the session cap. The first pop belongs
    // to the first clip. A second comes only where the key is still down after the last cut,
    // because the new clip is then an ordinary one with its own cue.
    const Case cases[] = {
        {"a session left running ends at 7200 s", false, true, 24, false, 1},
        {"a key still held at the cap starts an ordinary clip", true, true, 24, true, 2},
        {"a plain hold past the limit goes on in a new clip", true, false, 1, true, 2},
    };
    // Answering at once gives each cut its own delivery, and a file stem makes a text that is not
    // empty and has no newline at its end.
    recognizer.reply = [](const std::filesystem::path& url) { return url.stem().string(); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh controller for each row keeps a latch or an earlier text from leaking into the
        // next one.
        controller.reset();
        soundsPlayed.clear();
        deliveries.clear();
        arm();
        if (c.held)
            key(true);
        if (c.latch)
            combo();
        for (int i = 1; i <= c.cuts; ++i) {
            scheduler.advance(300s);
            cut();
            // The last cut is left out because the rows differ on what follows it.
            if (i < c.cuts) {
                ASSERT_TRUE(fake->isRecording()) << "cut " << i;
            }
        }
        scheduler.advance(200ms); // a start cue comes this long after its clip
        EXPECT_EQ(fake->isRecording(), c.recordingAfter);
        EXPECT_FALSE(latched());
        EXPECT_EQ(count(Sound::pop), c.pops) << "continuations start without a cue";
        // A clip begun after the last cut is still recording, so it adds no delivery.
        ASSERT_EQ(deliveries.size(), static_cast<std::size_t>(c.cuts));
        // Each continuation follows the text before it.
        for (std::size_t i = 1; i < deliveries.size(); ++i)
            EXPECT_TRUE(deliveries[i].followUp) << i;
        // Lets the key go so that the next row starts with it up.
        if (c.held)
            key(false);
    }
}

TEST_F(DictationLongSessionTest, TheDictationKeyDuringASession) {
    arm();
    combo();
    const auto clip = fake->recording();
    scheduler.advance(2s);

    // Part of a shortcut: the session goes on.
    key(true);
    // Another key pressed during the hold makes this a shortcut, so the release that follows must
    // not end the session.
    keyboard.keyDown(8, kRightOption);
    keyboard.keyUp(8, kRightOption);
    key(false);
    EXPECT_TRUE(latched());
    EXPECT_EQ(fake->recording(), clip);

    // Pressed and released: the press starts nothing, the release ends the session.
    soundsPlayed.clear();
    // Whether this is a plain press is known only at the release, so the press itself changes
    // nothing and makes no sound.
    key(true);
    EXPECT_EQ(fake->recording(), clip);
    EXPECT_TRUE(played().empty());
    key(false);
    EXPECT_FALSE(latched());
    EXPECT_FALSE(fake->isRecording());
    EXPECT_EQ(recognizer.asked, std::vector{*clip});
}

TEST_F(DictationLongSessionTest, EscThrowsAwayEveryClipOfTheRun) {
    arm();
    combo();
    // Collects the path of each clip as it starts: the first one here, then one after each of the
    // three cuts, four in all.
    std::vector<std::filesystem::path> run{*fake->recording()};
    for (int i = 0; i < 3; ++i) {
        scheduler.advance(10s);
        cut();
        run.push_back(*fake->recording());
    }
    // The first is being recognised, two wait, the fourth is recording.
    ASSERT_EQ(controller->queuedClips(), (std::vector{run[0], run[1], run[2]}));
    soundsPlayed.clear();
    esc();
    EXPECT_EQ(played(), std::vector<Sound>{Sound::tink});
    EXPECT_FALSE(fake->isRecording());
    EXPECT_FALSE(latched());
    EXPECT_EQ(state(), State::idle);
    // Esc deletes the files of all four clips, even the one the recogniser is working on.
    for (const auto& url : run)
        EXPECT_FALSE(std::filesystem::exists(url)) << url;
    EXPECT_EQ(controller->queuedClips(), std::vector{run[0]}) << "its recognition runs out";
    const auto event = log.only("dictationDiscardedByEsc");
    ASSERT_TRUE(event);
    EXPECT_EQ(*event->context, (VelLog::Context{{"clips", "4"}, {"longSession", "1"}}));

    // The recognition already begun still finishes, but its text is neither delivered nor
    // remembered. The waiting clips were never handed to the recogniser.
    answer(0, "выброшено");
    EXPECT_TRUE(deliveries.empty());
    EXPECT_TRUE(history().empty());
    EXPECT_EQ(log.events("dictationDiscardedResultDropped").size(), 1u);
    EXPECT_EQ(recognizer.asked, std::vector{run[0]});
    EXPECT_FALSE(controller->isProcessingClips());
}

TEST_F(DictationLongSessionTest, EscDuringAHoldOrWithNothingGoing) {
    arm();
    key(true);
    scheduler.advance(1s);
    const auto clip = *fake->recording();
    soundsPlayed.clear();
    esc();
    EXPECT_EQ(played(), std::vector<Sound>{Sound::tink});
    EXPECT_FALSE(std::filesystem::exists(clip));
    EXPECT_EQ(state(), State::idle);
    const auto event = log.only("dictationDiscardedByEsc");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->context->at("longSession"), "0");
    // The hold ended with Esc, so this release has no clip to send.
    key(false);
    EXPECT_TRUE(recognizer.asked.empty());

    soundsPlayed.clear();
    esc();
    EXPECT_TRUE(played().empty());
    // Still the one event from the first Esc; the second logged nothing.
    EXPECT_EQ(log.events("dictationDiscardedByEsc").size(), 1u);
    EXPECT_EQ(state(), State::idle);
}

} // namespace
} // namespace velnor
