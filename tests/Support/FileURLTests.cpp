/*
 * Pins how file paths become file URLs and how URLs become paths again: which bytes are
 * percent-encoded, how a trailing slash marks a folder, and which spellings are refused. Refused
 * input gives an empty optional, not an exception.
 */
#include "Support/FileURL.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

TEST(FileURLTests, EncodesPathsAsThePlatformWritesThem) {
    const std::pair<const char*, const char*> cases[] = {
        {"/Users/me/Music/Velnor Recordings/2025/03/05/recording_20250305_090500_mic.caf",
         "file:///Users/me/Music/Velnor%20Recordings/2025/03/05/recording_20250305_090500_mic.caf"},
        {"/home/u/Записи/файл.caf",
         "file:///home/u/%D0%97%D0%B0%D0%BF%D0%B8%D1%81%D0%B8/%D1%84%D0%B0%D0%B9%D0%BB.caf"},
        {"/a/100%;b?c#d[e]\"f", "file:///a/100%25%3Bb%3Fc%23d%5Be%5D%22f"},
        {"/a/(1)+&=,@:!$'*~-._", "file:///a/(1)+&=,@:!$'*~-._"},
        {"/", "file:///"},
    };
    // Each row is checked both ways, so "100%" must become "100%25" and come back as "100%".
    for (const auto& [path, url] : cases) {
        EXPECT_EQ(FileURL::encode(path), url) << path;
        EXPECT_EQ(FileURL::decode(url), std::filesystem::path(path)) << url;
    }
}

TEST(FileURLTests, DirectoriesEndWithASlash) {
    EXPECT_EQ(FileURL::encode("/tmp/x", true), "file:///tmp/x/");
    EXPECT_EQ(FileURL::encode("/tmp/x/"), "file:///tmp/x/");
    // The root already ends with its slash, so the directory flag must not add a second one.
    EXPECT_EQ(FileURL::encode("/", true), "file:///");

    const auto parsed = FileURL::parse("file:///tmp/My%20Folder/");
    ASSERT_TRUE(parsed);
    // The path loses its slash and isDirectory carries it instead, which is how toString can
    // restore it.
    EXPECT_EQ(parsed->path, "/tmp/My Folder");
    EXPECT_TRUE(parsed->isDirectory);
    EXPECT_EQ(parsed->toString(), "file:///tmp/My%20Folder/");
    EXPECT_FALSE(FileURL::parse("file:///tmp/x")->isDirectory);
}

TEST(FileURLTests, RelativePathsBecomeAbsolute) {
    const FileURL url = FileURL::fromPath("rel/x.caf");
    EXPECT_EQ(url.path, std::filesystem::current_path() / "rel/x.caf");
    EXPECT_TRUE(url.toString().starts_with("file:///"));
}

TEST(FileURLTests, ParseAcceptsLocalhostAndRefusesOtherFileURLs) {
    EXPECT_EQ(FileURL::decode("file://localhost/tmp/a%20b"), std::filesystem::path("/tmp/a b"));
    EXPECT_EQ(FileURL::decode("FILE://LocalHost/tmp/x"), std::filesystem::path("/tmp/x"));
    EXPECT_EQ(FileURL::decode("file:/tmp/x"), std::filesystem::path("/tmp/x"));
    // A query and a fragment are dropped, not taken as part of the name.
    EXPECT_EQ(FileURL::decode("file:///tmp/x?q#f"), std::filesystem::path("/tmp/x"));

    // Near misses of the accepted forms: a foreign host, a port, a user, a relative path, an
    // encoded NUL, bad hex digits and a raw space.
    for (const char* bad :
         {"", "/tmp/x", "https://h/tmp/x", "file://server/tmp/x", "file:relative/x", "file://",
          "file:///a%00b", "file:///a%zz", "file:///a b", "file://localhost:80/x", "file://u@/x"})
        EXPECT_EQ(FileURL::parse(bad), std::nullopt) << bad;
}

} // namespace
} // namespace velnor
