#include "Platform/Host/HostAudioDeviceDirectory.hpp"
#include "Platform/Sim/SimulatedAudioDeviceDirectory.hpp"
#include "Services/Log/DiagnosticsScrubber.hpp"
#include "Services/Log/SeenAudioDeviceNames.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <atomic>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

using namespace velnor;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

struct Case {
    const char* input;
    const char* expected;
};

void expectScrubbed(const std::vector<Case>& cases) {
    for (const Case& c : cases)
        EXPECT_EQ(DiagnosticsScrubber::scrub(c.input, {}), c.expected) << "input: " << c.input;
}

} // namespace

// MARK: - The rule table

TEST(DiagnosticsScrubber, HidesHomeFolderNamesInPlainAndEscapedPaths) {
    expectScrubbed({
        {"/Users/testuser/Library/Logs", "/Users/<user>/Library/Logs"},
        {"/home/ivan/.local/share/Velnor", "/home/<user>/.local/share/Velnor"},
        {R"({"path":"\/Users\/testuser\/Library\/Logs"})", R"({"path":"\/Users\/<user>\/Library\/Logs"})"},
        {R"({"dir":"\/home\/ivan"})", R"({"dir":"\/home\/<user>"})"},
        {"cd /home/anna && ls", "cd /home/<user> && ls"},
        // The name ends at white space or a quote.
        {R"(open "/Users/Иван Петров/file")", R"(open "/Users/<user> Петров/file")"},
    });
}

TEST(DiagnosticsScrubber, HidesWholeVolumeNamesIncludingSpaces) {
    expectScrubbed({
        {"/Volumes/Backup Disk/rec", "/Volumes/<volume>/rec"},
        {"moved to /Volumes/Мой диск", "moved to /Volumes/<volume>"},
        {R"({"to":"\/Volumes\/Backup Disk\/Velnor"})", R"({"to":"\/Volumes\/<volume>\/Velnor"})"},
    });
}

TEST(DiagnosticsScrubber, HidesRecordingAndMediaFileNames) {
    expectScrubbed({
        {"recording_20250101_120000_mic.caf", "<recording>"},
        {"/tmp/x/recording_20250101_120000_system.caf done", "/tmp/x/<recording> done"},
        {R"({"file":"recording_20250101_120000.m4a"})", R"({"file":"<recording>"})"},
        {"saved Встреча с клиентом.m4a", "saved Встреча с <file>"},
        {"notes.md", "<file>"},
        {"track.WAV.opus uploaded", "<file> uploaded"},
        {"a.mp3,b.flac", "<file>"},
        // Other extensions, and an extension that runs on into a word character, stay.
        {"screen.mp4", "screen.mp4"},
        {"checksum.md5", "checksum.md5"},
        {"recording_2025_broken", "recording_2025_broken"},
    });
}

TEST(DiagnosticsScrubber, HidesEmailAddresses) {
    expectScrubbed({
        {"ivan.petrov@example.com", "<email>"},
        {"Письмо от ivan+test@mail.ru получено", "Письмо от <email> получено"},
        {"to: a_b-c@sub.example.co.uk.", "to: <email>"},
        {"user@localhost", "user@localhost"},
    });
}

TEST(DiagnosticsScrubber, HidesRussianPhoneNumbersButNotGluedOrTabbedDigits) {
    expectScrubbed({
        {"+7 (916) 123-45-67", "<phone>"},
        {"89161234567", "<phone>"},
        {"звонок с +79161234567 в 10:15", "звонок с <phone> в 10:15"},
        {"8 916 123 45 67", "<phone>"},
        {"tel: 8-916-123-45-67;", "tel: <phone>;"},
        // Glued to a letter or a point on either side.
        {"a89161234567", "a89161234567"},
        {"89161234567b", "89161234567b"},
        {"v.89161234567", "v.89161234567"},
        {"89161234567.5", "89161234567.5"},
        // Tabs between the groups: the gate never lets the expression run.
        {"8\t916\t123\t45\t67", "8\t916\t123\t45\t67"},
        // Eleven digits that do not start a number with +7 or 8.
        {"12345678901", "12345678901"},
    });
}

TEST(DiagnosticsScrubber, HidesSecretsAfterTheirKeyWords) {
    expectScrubbed({
        {"Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123", "Authorization: Bearer <token>"},
        {R"({"device_token": "AbCdEf123456789"})", R"({"device_token": "<token>"})"},
        {"API_KEY=sk-live-1234567890", "API_KEY=<token>"},
        {"apikey: sk_live_1234567890", "apikey: <token>"},
        {"accessToken: eyJhbGciOiJIUzI1NiJ9.e30.sig", "accessToken: <token>"},
        {"refresh_token=abc.def~ghi+jkl/mno=", "refresh_token=<token>"},
        {"PASSWORD  correct-horse-battery", "PASSWORD  <token>"},
        {R"(secret:"0123456789abcdef")", R"(secret:"<token>")"},
        // An underscore inside the value hides nothing after it.
        {"token=abcdefgh_ijkl_mnop end", "token=<token> end"},
        {"Bearer 0a1b2c3d_4e5f6a7b_8c9d", "Bearer <token>"},
        // Too short, or no separator after the key word.
        {"password=hunter2", "password=hunter2"},
        {"tokens are refreshed every 3600 seconds", "tokens are refreshed every 3600 seconds"},
        {"Bearer", "Bearer"},
    });
}

TEST(DiagnosticsScrubber, HidesIdentifiersAfterHashInDottedNames) {
    expectScrubbed({
        {"alpha.beta#a1b2c3", "alpha.beta#<id>"},
        {"com.velnor.app#42, next", "com.velnor.app#<id>, next"},
        {"(window ru.yandex.telemost#room-77)", "(window ru.yandex.telemost#<id>)"},
        {"issue#123", "issue#123"},
        {"#1 priority", "#1 priority"},
    });
}

TEST(DiagnosticsScrubber, HidesUUIDsExceptBinaryUUIDValues) {
    expectScrubbed({
        {"job 123e4567-e89b-12d3-a456-426614174000 done", "job <uuid> done"},
        {"ID=9F1C2B3A-4D5E-4F60-8A7B-0C1D2E3F4A5B", "ID=<uuid>"},
        {R"({"binaryUUID" : "9F1C2B3A-4D5E-4F60-8A7B-0C1D2E3F4A5B"})",
         R"({"binaryUUID" : "9F1C2B3A-4D5E-4F60-8A7B-0C1D2E3F4A5B"})"},
        {R"({"binaryUUID":"9f1c2b3a-4d5e-4f60-8a7b-0c1d2e3f4a5b","uuid":"9f1c2b3a-4d5e-4f60-8a7b-0c1d2e3f4a5b"})",
         R"({"binaryUUID":"9f1c2b3a-4d5e-4f60-8a7b-0c1d2e3f4a5b","uuid":"<uuid>"})"},
        // Hex runs before each hyphen are all shorter than eight.
        {"1234567-e89b-12d3-a456-426614174000", "1234567-e89b-12d3-a456-426614174000"},
    });
}

TEST(DiagnosticsScrubber, HidesDeviceNamesInJsonFields) {
    expectScrubbed({
        {R"({"deviceName" : "USB Headset"})", R"({"deviceName":"<device>"})"},
        {R"({"micName":"AirPods \"Pro\" Ивана","rate":48000})", R"({"micName":"<device>","rate":48000})"},
        {R"("outputDevice": "Колонки", "inputDevice":"")",
         R"("outputDevice":"<device>", "inputDevice":"<device>")"},
        {R"({"microphone":"Built-in"})", R"({"microphone":"<device>"})"},
        {R"({"deviceCount":"2"})", R"({"deviceCount":"2"})"},
    });
}

TEST(DiagnosticsScrubber, LeavesOrdinaryTextUnchanged) {
    const std::vector<std::string> values = {
        "Запись остановлена пользователем",
        "ошибка 500: сервер недоступен",
        "12345",
        "1234567890123",
        "3.14159",
        "-42",
        "2025-03-01T09:15:00Z",
        "2025-01-01 — 2025-12-31",
        "10:15:30",
        "Velnor 2.4.1 (1024)",
        "macOS 15.3.1",
        "https://velnor.example.org/api/v1/poll?since=1700000000",
        "ServerError NSURLErrorDomain -1009",
        "com.velnor.app",
        "duration=3600.5 bytes=1048576",
        "Tab\tseparated\tvalues",
        "",
    };
    for (const std::string& value : values) {
        EXPECT_EQ(DiagnosticsScrubber::scrub(value, {}), value);
        EXPECT_EQ(DiagnosticsScrubber::scrubForLog(value), value);
    }
}

TEST(DiagnosticsScrubber, RulesApplyInOrderOnEachLineAndKeepTheLineStructure) {
    // The recording rule runs before the file rule, so the track becomes <recording>, not <file>.
    EXPECT_EQ(DiagnosticsScrubber::scrub("/Users/anna/Velnor/recording_20250101_120000_mic.m4a", {}),
              "/Users/<user>/Velnor/<recording>");
    EXPECT_EQ(DiagnosticsScrubber::scrub("a\n\n/Users/bob/x\r\nmail bob@example.com\n", {}),
              "a\n\n/Users/<user>/x\r\nmail <email>\n");
    EXPECT_EQ(DiagnosticsScrubber::scrub("\n", {}), "\n");
    const std::string line =
        R"({"category":"capture","context":{"deviceName":"Jabra Evolve","path":"\/Users\/anna\/Velnor\/recording_20250101_120000_mic.caf","user":"anna@corp.ru"},"event":"start"})";
    EXPECT_EQ(
        DiagnosticsScrubber::scrub(line, {}),
        R"({"category":"capture","context":{"deviceName":"<device>","path":"\/Users\/<user>\/Velnor\/<recording>","user":"<email>"},"event":"start"})");
}

// MARK: - Sensitive words

TEST(DiagnosticsScrubber, ReplacesSensitiveWordsInAnyCase) {
    EXPECT_EQ(DiagnosticsScrubber::scrub("testuser and TESTUSER and TestUser", {"Testuser"}),
              "<user> and <user> and <user>");
    EXPECT_EQ(DiagnosticsScrubber::scrub("ИВАН ПЕТРОВ и иван петров", {"Иван Петров"}), "<user> и <user>");
    // Longest first: the full name goes as one.
    EXPECT_EQ(DiagnosticsScrubber::scrub("Test User logged in", {"Test User", "Test"}), "<user> logged in");
    // Words are trimmed; shorter than three characters, or blank, they are ignored.
    EXPECT_EQ(DiagnosticsScrubber::scrub("ab Ян  x", {"ab", " Ян ", "   ", ""}), "ab Ян  x");
    EXPECT_EQ(DiagnosticsScrubber::scrub("Ann went home", {"  ann\n"}), "<user> went home");
    // Metacharacters in a word are plain text.
    EXPECT_EQ(DiagnosticsScrubber::scrub("Mic (USB) [2] and Mic USB 2", {"Mic (USB) [2]"}),
              "<user> and Mic USB 2");
}

TEST(DiagnosticsScrubber, FindsSensitiveWordsWrittenAsUnicodeEscapes) {
    EXPECT_EQ(DiagnosticsScrubber::scrub(R"({"name":"\u0418\u0432\u0430\u043d"})", {"Иван"}),
              R"({"name":"<user>"})");
}

// MARK: - Unicode escapes

TEST(DiagnosticsScrubber, DecodesNonAsciiUnicodeEscapesOnly) {
    const std::vector<Case> cases = {
        {R"(\u0418)", "И"},
        {R"(\\u0418)", "И"},
        {R"(\U0418\u0432\u0430\u043D)", "Иван"},
        {R"(say \u0022hi\u0022 to \u0418)", R"(say \u0022hi\u0022 to И)"},
        {R"(\uD83D\uDE00)", R"(\uD83D\uDE00)"},
        {R"(\u041)", R"(\u041)"},
        {R"(\u20AC and \u00e9)", "€ and é"},
        {"no escapes at all", "no escapes at all"},
        {R"(C:\users\x)", R"(C:\users\x)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DiagnosticsScrubber::decodeUnicodeEscapes(c.input), c.expected) << "input: " << c.input;
}

// MARK: - scrubForLog

TEST(DiagnosticsScrubber, ScrubForLogRunsOnlyTheIdentifierRulesOnValuesOfEightBytesOrMore) {
    EXPECT_EQ(DiagnosticsScrubber::scrubForLog("a@ex.co"), "a@ex.co");  // 7 bytes
    EXPECT_EQ(DiagnosticsScrubber::scrubForLog("a@ex.com"), "<email>"); // 8 bytes
    EXPECT_EQ(DiagnosticsScrubber::scrubForLog("+7 (916) 123-45-67"), "<phone>");
    EXPECT_EQ(DiagnosticsScrubber::scrubForLog("token=0123456789abcdef"), "token=<token>");
    EXPECT_EQ(DiagnosticsScrubber::scrubForLog("token=abcdefgh_ijklmnop"), "token=<token>");
    EXPECT_EQ(DiagnosticsScrubber::scrubForLog("org.mozilla.firefox#tab-17"), "org.mozilla.firefox#<id>");
    // Paths, UUIDs, file and device names are not its business.
    for (const char* value : {"/Users/testuser/Library", "123e4567-e89b-12d3-a456-426614174000",
                              "recording_20250101_120000_mic.caf", R"({"deviceName":"USB Headset"})"})
        EXPECT_EQ(DiagnosticsScrubber::scrubForLog(value), value);
    EXPECT_EQ(DiagnosticsScrubber::scrubForLog("line one a@ex.com\nline two"), "line one <email>\nline two");
}

TEST(DiagnosticsScrubber, IsSafeToCallFromManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong = 0;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&wrong] {
            for (int i = 0; i < 200; ++i) {
                if (DiagnosticsScrubber::scrubForLog("mail ivan@example.com") != "mail <email>")
                    ++wrong;
                if (DiagnosticsScrubber::scrub("/Users/ivan/x", {"ivan"}) != "/Users/<user>/x")
                    ++wrong;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// MARK: - Sensitive-word sources and audio devices

class DiagnosticsScrubberDevices : public ::testing::Test {
protected:
    TempHome home;
    SeenAudioDeviceNames store{home.path() / "data"};
    sim::SimulatedAudioDeviceDirectory devices;
};

TEST_F(DiagnosticsScrubberDevices, DefaultSensitiveWordsGathersNamesLongestFirst) {
    store.record({"Old Headset"});
    devices.setDeviceNames({"USB Headset", "Mic", "Bose", "Jabra", "USB Headset", "ivan"});
    const DiagnosticsScrubber::Identity identity{"ivan", "Иван Петров", "Ivan's MacBook"};

    const auto words =
        DiagnosticsScrubber::defaultSensitiveWords(std::string("Ivan P."), store, identity, devices);

    // 4-character device names ("Bose", and "ivan" as a device) do not count; "ivan" is there as the
    // account name, once.
    EXPECT_THAT(words, UnorderedElementsAre("ivan", "Иван Петров", "Ivan P.", "USB Headset", "Jabra",
                                            "Old Headset", "Ivan's MacBook"));
    std::vector<std::size_t> lengths;
    for (const auto& word : words)
        lengths.push_back(text::graphemeCount(word));
    EXPECT_TRUE(std::is_sorted(lengths.rbegin(), lengths.rend())) << ::testing::PrintToString(words);
    // Every present device is remembered, short ones too.
    EXPECT_THAT(store.all(), ElementsAre("Old Headset", "Bose", "Jabra", "Mic", "USB Headset", "ivan"));
}

TEST_F(DiagnosticsScrubberDevices, DefaultSensitiveWordsDropsEmptyNamesAndSurvivesAFailedDeviceQuery) {
    store.record({"Studio Display"});
    devices.setFailing(true);
    const DiagnosticsScrubber::Identity identity{"anna", "", std::nullopt};

    EXPECT_THAT(DiagnosticsScrubber::defaultSensitiveWords(std::nullopt, store, identity, devices),
                ElementsAre("Studio Display", "anna"));
}

TEST_F(DiagnosticsScrubberDevices, SensitiveWordsFromTheStoreHideAGoneDevice) {
    devices.setDeviceNames({"Наушники Ивана"});
    const DiagnosticsScrubber::Identity identity{"ivan", "", std::nullopt};
    (void)DiagnosticsScrubber::defaultSensitiveWords(std::nullopt, store, identity, devices);
    devices.setDeviceNames({});

    const auto words = DiagnosticsScrubber::defaultSensitiveWords(std::nullopt, store, identity, devices);
    EXPECT_EQ(DiagnosticsScrubber::scrub("input: НАУШНИКИ ИВАНА", words), "input: <user>");
}

TEST_F(DiagnosticsScrubberDevices, AudioDeviceNamesHaveNoDuplicates) {
    devices.setDeviceNames({"A", "B", "A", "C", "B"});
    EXPECT_THAT(DiagnosticsScrubber::audioDeviceNames(devices), UnorderedElementsAre("A", "B", "C"));
}

TEST_F(DiagnosticsScrubberDevices, DeviceObserverRegistersOnceAndRecordsConnections) {
    devices.setDeviceNames({"Built-in Microphone"});
    DiagnosticsScrubber::DeviceObserver observer(devices);
    EXPECT_FALSE(observer.isStarted());

    observer.start(store);
    devices.setDeviceNames({"Built-in Microphone", "Ignored Until Connected"});
    observer.start(store);

    EXPECT_TRUE(observer.isStarted());
    EXPECT_EQ(devices.observerCount(), 1u);
    EXPECT_THAT(store.all(), ElementsAre("Built-in Microphone"));

    devices.connect("AirPods Ивана");
    EXPECT_THAT(store.all(), ElementsAre("Built-in Microphone", "AirPods Ивана"));
}

TEST(DiagnosticsScrubberIdentity, SystemIdentityNamesTheAccount) {
    const auto identity = DiagnosticsScrubber::systemIdentity();
    EXPECT_FALSE(identity.accountName.empty());
    if (identity.computerName) {
        EXPECT_FALSE(identity.computerName->empty());
    }
}

TEST(HostAudioDeviceDirectory, ReadsCardNamesFromTheKernelList) {
    const char* cards =
        " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n"
        "                      HDA Intel PCH at 0xf7f10000 irq 32\n"
        " 1 [Headset        ]: USB-Audio - Jabra EVOLVE 20 MS\n"
        "                      GN Netcom A/S Jabra EVOLVE 20 MS at usb-0000:00:14.0-2, full speed\n"
        "10 [Loopback       ]: Loopback - Loopback\n"
        "--- no soundcards ---\n";
    EXPECT_THAT(HostAudioDeviceDirectory::parseCards(cards),
                ElementsAre("HDA Intel PCH", "Jabra EVOLVE 20 MS", "Loopback"));
    EXPECT_TRUE(HostAudioDeviceDirectory::parseCards("--- no soundcards ---\n").empty());

    TempHome home;
    EXPECT_TRUE(HostAudioDeviceDirectory(home.path() / "missing").deviceNames().empty());
}
