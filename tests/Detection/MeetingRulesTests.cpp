/*
 * Checks the rules that turn window titles and tab addresses into calls. The first tests feed
 * fixed tables of Russian and English text to the matching functions; the tab decision then
 * combines an address match with the title, the watched services and the browsers using the
 * microphone. The last two tests read titles from a simulated desktop. They keep apart two results
 * a caller must not confuse: an application that was read and has no titles, and one that could
 * not be read.
 */
#include "Detection/MeetingRules.hpp"
#include "Platform/Sim/SimulatedWorkspace.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

using Status = AccessibilityWindows::Status;

// Throws for an unknown id, so a mistyped row fails the test instead of passing as a title that
// did not match.
const NativeSpec& specFor(std::string_view bundleID) {
    for (const auto& native : nativeSpecs()) {
        if (native.bundleID == bundleID) {
            return native;
        }
    }
    throw std::runtime_error("no native application with that bundle id");
}

TEST(MeetingRulesTests, NativeWindowTitlesInRussianAndEnglish) {
    struct Case {
        const char* bundleID;
        const char* title;
        bool matches;
    };
    // Most applications have a row with a title that carries their name but no meeting, such as
    // Zoom Workplace, because the name is present whether or not a call is on. Case is ignored in
    // both alphabets.
    const Case cases[] = {
        {"us.zoom.xos", "Zoom Meeting", true},
        {"us.zoom.xos", "ZOOM MEETING 40-Minutes", true},
        {"us.zoom.xos", "Конференция Zoom", true},
        {"us.zoom.xos", "КОНФЕРЕНЦИЯ ZOOM", true}, // Cyrillic folds too
        {"us.zoom.xos", "Zoom Workplace", false},
        {"ru.yandex.desktop.telemost", "Встреча № 42", true},
        {"ru.yandex.desktop.telemost", "звонок с командой", true},
        {"ru.yandex.telemost", "Телемост", false},
        {"com.microsoft.teams2", "Планёрка | Microsoft Teams Meeting", true},
        {"com.microsoft.teams2", "Chat | Microsoft Teams", false},
        {"com.hnc.Discord", "Голосовой канал — Discord", true},
        {"com.hnc.Discord", "#general | Discord", false},
        {"org.mozilla.firefox", "Meet - abc-defg-hij \u2014 Mozilla Firefox", true},
        {"org.mozilla.firefox", "Новости \u2014 Mozilla Firefox", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(specFor(c.bundleID).titleMatches(c.title), c.matches) << c.bundleID << ": " << c.title;
    }
    // An empty word list matches nothing, so an application without words would not turn every
    // window into a call.
    EXPECT_FALSE(titleContainsAny("anything", {}));
}

TEST(MeetingRulesTests, MeetTitleInFirefox) {
    struct Case {
        const char* title;
        bool isCall;
    };
    // The browser's name at the end has to be set aside first, whether it follows a hyphen, an en
    // dash or an em dash. What is left must name a meeting: "Meet – Weekly sync" does, while
    // "Meet" or "Google Meet" alone is just the service's own page. "Meeting notes" shows that
    // Meet has to stand as a word of its own.
    const Case cases[] = {
        {"Meet - abc-defg-hij \u2014 Mozilla Firefox", true},
        {"Google Meet \u2014 Mozilla Firefox", false},
        {"Meet \u2013 Weekly sync \u2014 Mozilla Firefox", true},
        {"Meet \u2014 Mozilla Firefox", false},
        {"meet.google.com/xyz - Mozilla Firefox", true},
        {"Планёрка – Google Meet \u2013 Mozilla Firefox", true},
        {"ABC-DEFG-HIJ \u2014 Mozilla Firefox", false}, // the code is lower case only
        {"  \u2014 Mozilla Firefox", false},
        {"Mozilla Firefox", false},
        {"Meeting notes \u2014 Mozilla Firefox", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isMeetCallTitle(c.title), c.isCall) << c.title;
    }
}

TEST(MeetingRulesTests, MeetingWordNeedsWholeWordsInBothScripts) {
    struct Case {
        const char* title;
        bool has;
    };
    // Callback contains call and Пересобрание contains собрание, yet neither counts, so both edges
    // of a word are checked. Punctuation ends a word, as in "ЗВОНОК: итоги". The word boundary has
    // to understand Cyrillic letters, or the longer Russian words would slip through.
    const Case cases[] = {
        {"Weekly Meeting | Microsoft Teams", true},
        {"CALL with design", true},
        {"Собрание отдела | Microsoft Teams", true},
        {"ЗВОНОК: итоги", true},
        {"Callback settings", false},
        {"Звонки за неделю", false}, // a longer Cyrillic word is not the word
        {"Пересобрание", false},
        {"Chat | Microsoft Teams", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hasMeetingWord(c.title), c.has) << c.title;
    }
}

TEST(MeetingRulesTests, TabAddresses) {
    using R = MicRequirement;
    struct Case {
        const char* url;
        std::optional<BrowserMatch> expected;
    };
    // Spaces around the address, the case of the host and the query do not matter, but the case of
    // the path does: /J/12345 is no Telemost call. Meet keys are lowered, so ABC-DEFG-HIJ and
    // abc-defg-hij are one meeting. Zoom accepts its number on either side of join, and notzoom.us
    // shows that a host merely ending in the same letters is refused. A Teams address proves less,
    // so it also demands the microphone, and a meeting word when it is not a join address.
    const Case cases[] = {
        {"https://meet.google.com/ABC-DEFG-HIJ?authuser=1",
         BrowserMatch{CallService::meet, "abc-defg-hij", R::addressOnly}},
        {"  https://Meet.Google.com/abc-defg-hij\n",
         BrowserMatch{CallService::meet, "abc-defg-hij", R::addressOnly}},
        {"https://meet.google.com/landing", std::nullopt},
        {"https://meet.google.com/lookup/Xyz", BrowserMatch{CallService::meet, "lookup/xyz", R::addressOnly}},
        {"https://meet.google.com/lookup", std::nullopt},
        {"https://meet.google.com/", std::nullopt},
        {"https://telemost.yandex.ru/j/12345", BrowserMatch{CallService::telemost, "12345", R::addressOnly}},
        {"https://telemost.yandex.ru/J/12345", std::nullopt},
        {"https://telemost.yandex.ru/j", std::nullopt},
        {"https://us02web.zoom.us/wc/98765/join?pwd=x",
         BrowserMatch{CallService::zoom, "98765", R::addressOnly}},
        {"https://zoom.us/wc/join/987", BrowserMatch{CallService::zoom, "987", R::addressOnly}},
        {"https://zoom.us/wc/join", BrowserMatch{CallService::zoom, std::nullopt, R::addressOnly}},
        {"https://zoom.us/wc/123/leave", std::nullopt},
        {"https://zoom.us/j/123", std::nullopt},
        {"https://notzoom.us/wc/123", std::nullopt},
        {"https://teams.microsoft.com/l/meetup-join/abc/0",
         BrowserMatch{CallService::teams, "abc", R::browserOnMic}},
        {"https://teams.live.com/light-meetings/launch?meetingjoin=true",
         BrowserMatch{CallService::teams, std::nullopt, R::browserOnMic}},
        {"https://teams.cloud.microsoft/v2/",
         BrowserMatch{CallService::teams, std::nullopt, R::browserOnMicAndMeetingWord}},
        {"https://teams.microsoft.com/_#/conversations",
         BrowserMatch{CallService::teams, std::nullopt, R::browserOnMicAndMeetingWord}},
        {"https://teams.microsoft.com/settings", std::nullopt},
        {"https://example.com/meet/abc-defg-hij", std::nullopt},
        {"meet.google.com/abc-defg-hij", std::nullopt}, // not an absolute address
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(matchBrowserURL(c.url), c.expected) << c.url;
    }
}

TEST(MeetingRulesTests, TeamsMeetingKeyEndsAtTheFirstSeparator) {
    // The key runs up to the first slash, question mark or hash, while the colon and the at sign
    // belong to it. An address that ends before any key gives no key, not an empty one.
    EXPECT_EQ(teamsMeetingKey("/l/meetup-join/19:meeting_x@thread.v2/0?context=1"), "19:meeting_x@thread.v2");
    EXPECT_EQ(teamsMeetingKey("/l/meetup-join/abc?x#y"), "abc");
    EXPECT_EQ(teamsMeetingKey("/l/meetup-join/"), std::nullopt);
    EXPECT_EQ(teamsMeetingKey("/l/meetup-join"), std::nullopt);
}

TEST(MeetingRulesTests, TabDecisionAppliesWatchPrejoinAndMicrophoneRules) {
    std::set<std::string> onMic;
    bool meetWatched = true;
    // The context sees later changes to both the watch flag and the microphone set. The test
    // relies on this: it alters them further down and passes the same context again.
    const TabContext context{[&](CallService s) { return s != CallService::meet || meetWatched; }, onMic};
    auto tab = [](std::string url, std::string title) {
        return BrowserTab{"com.google.Chrome", "Google Chrome", std::move(url), std::move(title)};
    };

    const auto call =
        detectBrowserCall(tab("https://meet.google.com/abc-defg-hij", "Meet – abc-defg-hij"), context);
    ASSERT_TRUE(call);
    EXPECT_EQ(*call, (DetectedCall{"Meet", "com.google.Chrome", "abc-defg-hij", CallSource::tab}));

    // Before the meeting: a lobby title, in either language.
    EXPECT_FALSE(
        detectBrowserCall(tab("https://meet.google.com/abc-defg-hij", "Ask to join - Meet"), context));
    // The address is the same as in the accepted call above, so the lobby title alone turns the
    // decision around. The Russian wording is recognised in capitals too.
    EXPECT_FALSE(detectBrowserCall(tab("https://meet.google.com/abc-defg-hij", "ПРИСОЕДИНИТЬСЯ"), context));

    // Address and title now both fit, which leaves the watch setting as the sole reason for the
    // refusal.
    meetWatched = false;
    EXPECT_FALSE(detectBrowserCall(tab("https://meet.google.com/abc-defg-hij", "Meet"), context));

    // Teams needs the browser on the microphone, and without a join address also a meeting word.
    const auto join = tab("https://teams.microsoft.com/l/meetup-join/abc/0", "Microsoft Teams");
    const auto client = tab("https://teams.microsoft.com/v2/", "Собрание | Microsoft Teams");
    // Even a join address is not enough while the browser is not using the microphone. The same
    // tab is accepted after the insert below.
    EXPECT_FALSE(detectBrowserCall(join, context));
    onMic.insert("com.google.Chrome");
    EXPECT_EQ(detectBrowserCall(join, context)->identity(), "com.google.Chrome#abc");
    // This address holds no meeting key, so the call is identified by its browser alone. The word
    // Собрание in the title is what lets it through.
    EXPECT_EQ(detectBrowserCall(client, context)->meetingKey, std::nullopt);
    // The microphone is in use here, so the refusal comes from the title, which has no meeting
    // word.
    EXPECT_FALSE(
        detectBrowserCall(tab("https://teams.microsoft.com/v2/", "Chat | Microsoft Teams"), context));
}

TEST(MeetingRulesTests, WindowReadsTellNoTitleFromUnreadable) {
    sim::SimulatedWorkspace desktop([](Duration) {});
    const auto pid = desktop.launch("us.zoom.xos");
    auto read = [&] { return readWindowTitles(desktop, pid, windowReadTimeout); };
    using W = AccessibilityWindows::WindowTitle;

    struct Case {
        const char* name;
        std::function<void()> stage;
        WindowRead expected;
    };
    // An empty result means the windows were read and carry no title; failed() means nothing is
    // known. A caller that took the second for the first could end a call because of one bad read.
    const Case cases[] = {
        {"no windows", [&] { desktop.showTitles(pid, {}); }, WindowRead::of({})},
        {"titled and untitled",
         [&] {
             // A window without a title value and one with an empty title are both left out, so
             // the result holds real titles only.
             desktop.showWindows(
                 pid, {W{Status::success, "Zoom Meeting"}, W{Status::noValue, {}}, W{Status::success, ""}});
         },
         WindowRead::of({"Zoom Meeting"})},
        {"one fails, one titled",
         [&] {
             // One readable title is enough for the whole read to count, and the window that
             // failed is passed over.
             desktop.showWindows(pid, {W{Status::cannotComplete, {}}, W{Status::success, "Zoom Meeting"}});
         },
         WindowRead::of({"Zoom Meeting"})},
        {"all fail",
         [&] {
             // With no window answering there is nothing to judge by, so the read fails instead of
             // reporting an application without titles.
             desktop.showWindows(pid, {W{Status::failure, {}}, W{Status::cannotComplete, {}}});
         },
         WindowRead::failed()},
        {"only untitled",
         [&] {
             // An unsupported title counts as an untitled window, not as a failure, so a single
             // such window still gives a successful, empty read.
             desktop.showWindows(pid, {W{Status::attributeUnsupported, {}}});
         },
         WindowRead::of({})},
        {"list unsupported", [&] { desktop.failWindowList(pid, Status::attributeUnsupported); },
         WindowRead::of({})},
        {"list failed", [&] { desktop.failWindowList(pid, Status::failure); }, WindowRead::failed()},
        {"not a list", [&] { desktop.answerNonList(pid); }, WindowRead::of({})},
    };
    for (const auto& c : cases) {
        // The cases share one desktop and one process, so each stage has to replace what the
        // previous one set up before the read.
        c.stage();
        EXPECT_EQ(read(), c.expected) << c.name;
    }
}

TEST(MeetingRulesTests, HungOrDistrustedApplicationsAreUnreadable) {
    // Collects every wait the simulated desktop asks for, which shows how long a real caller would
    // have been held up without spending that time.
    std::vector<Duration> blocked;
    sim::SimulatedWorkspace desktop([&](Duration d) { blocked.push_back(d); });
    const auto hung = desktop.launch("us.zoom.xos");
    const auto fine = desktop.launch("com.hnc.Discord");
    desktop.showTitles(hung, {"Zoom Meeting"});
    desktop.showTitles(fine, {"Voice Connected"});
    desktop.hang(hung, std::chrono::seconds(5));

    // One hung and one missing process are read together with a healthy one. Their failures must
    // stay their own, and Discord's title has to arrive all the same.
    auto reads = readWindowTitles(desktop, {hung, fine, 9999});
    EXPECT_EQ(reads[hung], WindowRead::failed());
    EXPECT_EQ(reads[fine], WindowRead::of({"Voice Connected"}));
    EXPECT_EQ(reads[9999], WindowRead::failed()); // the process has gone
    // The hung application costs one timeout in total. Trying it again for each further question
    // would add more entries here.
    EXPECT_EQ(blocked, std::vector<Duration>{windowReadTimeout});

    desktop.setTrusted(false);
    // Without the accessibility permission even the application that answered a moment ago is
    // unreadable. Reporting it as having no titles would look as if its call window had closed.
    EXPECT_EQ(readWindowTitles(desktop, fine, windowReadTimeout), WindowRead::failed());
}

} // namespace
} // namespace velnor
