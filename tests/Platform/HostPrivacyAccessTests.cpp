/*
 * Checks how the privacy answers follow from the host: accessibility trust depends on whether the
 * key event taps reach an X display, and microphone access on the sound server flag given to the
 * constructor.
 */
#include "Platform/Fixtures/XServer.hpp"
#include "Platform/Host/HostPrivacyAccess.hpp"
#include "Platform/Host/X11KeyEventTaps.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

TEST(HostPrivacyAccessTest, AnXDisplayMakesTheProcessTrustedWithoutAPrompt) {
    XServer server;
    ASSERT_TRUE(server.start());
    X11KeyEventTaps taps(server.display());
    HostPrivacyAccess privacy(taps);
    EXPECT_TRUE(privacy.isAccessibilityTrusted());
    EXPECT_TRUE(privacy.accessibilityTrusted(true));
}

TEST(HostPrivacyAccessTest, WithoutADisplayTheProcessIsNotTrusted) {
    // Relies on no X server listening on display 65000.
    X11KeyEventTaps taps(std::string(":65000"));
    HostPrivacyAccess privacy(taps);
    EXPECT_FALSE(privacy.isAccessibilityTrusted());
    EXPECT_FALSE(privacy.accessibilityTrusted(true));
}

// With a sound server the microphone is open; without one there is none to open, and asking cannot
// change that.
TEST(HostPrivacyAccessTest, TheMicrophoneIsOpenWhereASoundServerAnsweredAndAskingAnswersAtOnce) {
    X11KeyEventTaps taps(std::string(":65000"));
    for (const bool soundServer : {true, false}) {
        SCOPED_TRACE(soundServer);
        HostPrivacyAccess privacy(taps, soundServer);
        EXPECT_EQ(privacy.microphoneAuthorization(),
                  soundServer ? CaptureAuthorization::authorized : CaptureAuthorization::restricted);
        // Starts empty for each round, so a callback that has not run by the time the request
        // returns fails the comparison: an empty optional equals neither true nor false.
        std::optional<bool> answer;
        privacy.requestMicrophoneAccess([&](bool granted) { answer = granted; });
        EXPECT_EQ(answer, soundServer);
    }
}

} // namespace
} // namespace velnor
