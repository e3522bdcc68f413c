/*
 * Tests how an application bundle is located and how its Info.json is read into typed values. Most
 * tests write a small bundle into a temporary home, load it and query it through object(), which
 * keeps the kind of each value, or string(), which answers for text alone. Loading separates three
 * outcomes: a usable dictionary, no file at all, and a file that exists but cannot be used, which
 * alone sets problem() and logs an error.
 */
#include "Platform/BundleInfo.hpp"
#include "Support/Fixtures/CaptureLogSink.hpp"
#include "Support/Fixtures/TempHome.hpp"
#include "Support/SystemLog.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

namespace velnor {
namespace {

namespace fs = std::filesystem;

// Lays out the smallest bundle the loader needs and writes the text unchanged, so callers can also
// pass broken JSON. Returns the bundle path for direct use in load.
fs::path makeBundle(const fs::path& at, const std::string& infoJson) {
    fs::create_directories(at / "Contents/MacOS");
    std::ofstream(at / "Contents/Info.json") << infoJson;
    return at;
}

TEST(BundleInfo, KeepsTheKindOfEachValue) {
    TempHome home;
    auto bundle = makeBundle(home.path() / "Velnor.app", R"({
        "CFBundleIdentifier": "com.velnor.app",
        "CFBundleShortVersionString": "2.4.1",
        "CFBundleVersion": 318,
        "VelnorServerURL": "  https://srv.example/  ",
        "VelnorServerLabel": "",
        "Ratio": 1.5,
        "Flag": true,
        "Nested": {"a": [1, 2]},
        "Nothing": null
    })");
    auto info = BundleInfo::load(bundle);

    ASSERT_TRUE(info.infoDictionary().has_value());
    EXPECT_TRUE(info.problem().empty());
    EXPECT_EQ(info.bundleIdentifier(), "com.velnor.app");
    EXPECT_EQ(info.object(InfoKey::shortVersion), InfoValue(std::string("2.4.1")));
    // The number stays an integer and is not turned into text, which is why string() finds nothing
    // under this key further down.
    EXPECT_EQ(info.object(InfoKey::bundleVersion), InfoValue(std::int64_t{318}));
    EXPECT_EQ(info.object("Ratio"), InfoValue(1.5));
    EXPECT_EQ(info.object("Flag"), InfoValue(true));
    // Nested values are kept as compact JSON text: the spaces of {"a": [1, 2]} in the source are
    // gone.
    EXPECT_EQ(info.object("Nested"), InfoValue(InfoCompound{R"({"a":[1,2]})"}));
    // Values are raw: no trimming, and an empty text is still a text.
    EXPECT_EQ(info.string(InfoKey::serverURL), "  https://srv.example/  ");
    EXPECT_EQ(info.string(InfoKey::serverLabel), "");
    // A missing key, JSON null and a value of another kind are all "no text"; only the first two are
    // absent altogether.
    EXPECT_EQ(info.object("Missing"), std::nullopt);
    EXPECT_EQ(info.object("Nothing"), std::nullopt);
    EXPECT_EQ(info.string(InfoKey::bundleVersion), std::nullopt);
    EXPECT_EQ(info.string("Flag"), std::nullopt);

    EXPECT_EQ(info.bundlePath(), bundle);
    // The path is put together from the layout; makeBundle creates no Resources folder.
    EXPECT_EQ(info.resourcesPath(), bundle / "Contents/Resources");
}

TEST(BundleInfo, BundleIdentifierMayBeMissing) {
    struct Case {
        const char* name;
        std::string json;
    };
    const Case cases[] = {
        {"missing", R"({"CFBundleVersion": "1"})"},
        {"empty", R"({"CFBundleIdentifier": ""})"},
        {"not text", R"({"CFBundleIdentifier": 5})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        auto info = BundleInfo::load(makeBundle(home.path() / "X.app", c.json));
        EXPECT_TRUE(info.infoDictionary().has_value());
        // An empty identifier counts as missing here, unlike string(), which returns an empty text
        // as it is.
        EXPECT_EQ(info.bundleIdentifier(), std::nullopt);
    }
}

TEST(BundleInfo, MissingFileMeansNoDictionary) {
    TempHome home;
    fs::create_directories(home.path() / "Bare.app/Contents");
    auto info = BundleInfo::load(home.path() / "Bare.app");
    EXPECT_FALSE(info.infoDictionary().has_value());
    // A missing file is an accepted state, so it leaves no problem text behind.
    EXPECT_TRUE(info.problem().empty());
    EXPECT_EQ(info.object(InfoKey::bundleIdentifier), std::nullopt);
    EXPECT_EQ(info.bundleIdentifier(), std::nullopt);
}

TEST(BundleInfo, UnreadableFileIsReportedAndTreatedAsNoDictionary) {
    struct Case {
        const char* name;
        std::string json;
        std::string reason;
    };
    // The first and last cases fail in parsing, while the second is valid JSON whose top level is
    // an array.
    const Case cases[] = {
        {"not JSON", R"({"CFBundleIdentifier": )", "not valid JSON"},
        {"not an object", R"(["CFBundleIdentifier"])", "not a JSON object"},
        {"empty file", "", "not valid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        CaptureLogSink log;
        // The sink is declared before the scope that installs it, so the scope ends first and the
        // sink is never used after its destruction.
        ScopedDefaultLogSink scope(log);
        auto info = BundleInfo::load(makeBundle(home.path() / "Broken.app", c.json));
        EXPECT_FALSE(info.infoDictionary().has_value());
        EXPECT_NE(info.problem().find("Info.json"), std::string::npos) << info.problem();
        EXPECT_NE(info.problem().find(c.reason), std::string::npos) << info.problem();
        auto entries = log.entries();
        // One broken file gives one log entry, not one for each later query.
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].level, LogLevel::error);
        EXPECT_EQ(entries[0].category, "BundleInfo");
    }

    TempHome home;
    // Info.json is created as a directory here. The path exists, so this must not pass for the
    // missing-file case.
    fs::create_directories(home.path() / "Dir.app/Contents/Info.json");
    CaptureLogSink log;
    ScopedDefaultLogSink scope(log);
    auto info = BundleInfo::load(home.path() / "Dir.app");
    EXPECT_FALSE(info.infoDictionary().has_value());
    EXPECT_NE(info.problem().find("not a regular file"), std::string::npos) << info.problem();
}

TEST(BundleInfo, OverridesComeFromAMap) {
    // A dictionary handed to the constructor supplies the values directly, so a test can set keys
    // without writing a bundle. The rules for kinds stay the same: the number 12 is visible to
    // object() but not to string().
    BundleInfo info("/Applications/Velnor.app",
                    BundleInfo::Dictionary{{"CFBundleIdentifier", std::string("com.test")},
                                           {"VelnorServerURL", std::int64_t{12}}});
    EXPECT_EQ(info.bundleIdentifier(), "com.test");
    EXPECT_EQ(info.string(InfoKey::serverURL), std::nullopt);
    EXPECT_EQ(info.object(InfoKey::serverURL), InfoValue(std::int64_t{12}));

    BundleInfo none("/Applications/Velnor.app");
    EXPECT_FALSE(none.infoDictionary().has_value());
}

TEST(BundleInfo, LocatesTheMainBundle) {
    // The first argument is an explicit bundle path; null and empty both mean that none was given.
    // The bundle is then derived from the executable by removing Contents/MacOS and the file name.
    EXPECT_EQ(BundleInfo::locateMainBundle(nullptr, "/opt/Velnor.app/Contents/MacOS/velnor"),
              "/opt/Velnor.app");
    EXPECT_EQ(BundleInfo::locateMainBundle("", "/opt/Velnor.app/Contents/MacOS/velnor"), "/opt/Velnor.app");
    // An explicit path wins even when the executable lies in a proper bundle.
    EXPECT_EQ(BundleInfo::locateMainBundle("/b/Velnor.app", "/opt/Velnor.app/Contents/MacOS/velnor"),
              "/b/Velnor.app");
    // An executable outside a bundle layout is its own bundle, without a dictionary file.
    EXPECT_EQ(BundleInfo::locateMainBundle(nullptr, "/usr/bin/tool"), "/usr/bin");
    // A MacOS folder without Contents above it is not a bundle layout, so the folder of the
    // executable is returned.
    EXPECT_EQ(BundleInfo::locateMainBundle(nullptr, "/x/MacOS/velnor"), "/x/MacOS");
}

// The generated bundle of the build carries the keys the application reads, all as text.
TEST(BundleInfo, BuildBundleHasTheApplicationKeys) {
    const char* dir = std::getenv("VELNOR_BUNDLE_DIR");
    // Without the variable there is no generated bundle to inspect, so the test is skipped instead
    // of failing. An empty value is treated like an unset one.
    if (!dir || !*dir)
        GTEST_SKIP() << "VELNOR_BUNDLE_DIR is not set (run through ctest)";
    auto info = BundleInfo::main();
    // The expected path is normalised as text, since the variable may hold "." or ".." parts that
    // bundlePath does not keep.
    EXPECT_EQ(info.bundlePath(), fs::path(dir).lexically_normal());
    ASSERT_TRUE(info.infoDictionary().has_value()) << info.problem();
    EXPECT_TRUE(info.bundleIdentifier().has_value());
    // string() is asked on purpose: a version written as a bare number would be present in the
    // dictionary and still fail here.
    for (auto key : {InfoKey::shortVersion, InfoKey::bundleVersion, InfoKey::serverURL, InfoKey::serverLabel,
                     InfoKey::updateSignerSHA1})
        EXPECT_TRUE(info.string(key).has_value()) << key;
}

} // namespace
} // namespace velnor
