// The small rules applied to a feed before anything is downloaded: download addresses, digests, the
// rollout identity and its bucket.

#include "Support/Text.hpp"
#include "Support/Uuid.hpp"
#include "Updates/RolloutBucket.hpp"
#include "Updates/UpdateInstallID.hpp"
#include "Updates/UpdateURLPolicy.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

// Stays optional so the result can be handed on directly as the server argument. Tests that write
// *url(...) rely on the literal parsing, since dereferencing an empty optional is undefined.
std::optional<Url> url(std::string_view text) {
    return Url::parse(text);
}

// Each row feeds one raw address, the configured server and the custom-build flag to allowedURL.
// An empty last column means that the address must be refused.
TEST(UpdateURLPolicyTest, AllowedAddresses) {
    struct Case {
        const char* name;
        std::optional<std::string> raw;
        std::optional<Url> server;
        bool customServerBuild;
        std::optional<std::string> allowed; // the accepted URL's text
    };
    const auto server = url("https://updates.example.org");
    // Without the custom flag, https passes for a foreign host and even with no server, while http
    // passes only on the server's own host. The port does not matter there: http on 8080 is
    // accepted against a server with no port written. With the flag set, the address must be https
    // and share the server's origin, so another port or host, or an http server, ends in a
    // refusal.
    const Case cases[] = {
        {"absent", std::nullopt, server, false, std::nullopt},
        {"blank", " \n\t", server, false, std::nullopt},
        {"https anywhere", "https://cdn.other.net/v.zip", server, false, "https://cdn.other.net/v.zip"},
        {"trimmed, scheme as written", "\n HTTPS://cdn.other.net/v.zip\u2028", server, false,
         "HTTPS://cdn.other.net/v.zip"},
        {"https without a server", "https://cdn.other.net/v.zip", std::nullopt, false,
         "https://cdn.other.net/v.zip"},
        {"http on the server's host in capitals", "http://UPDATES.example.org:8080/v.zip", server, false,
         "http://UPDATES.example.org:8080/v.zip"},
        {"http elsewhere", "http://cdn.other.net/v.zip", server, false, std::nullopt},
        {"http without a server", "http://updates.example.org/v.zip", std::nullopt, false, std::nullopt},
        {"ftp", "ftp://updates.example.org/v.zip", server, false, std::nullopt},
        {"file", "file:///tmp/v.zip", server, false, std::nullopt},
        {"https without a host", "https:///v.zip", server, false, std::nullopt},
        {"no scheme", "//updates.example.org/v.zip", server, false, std::nullopt},
        {"relative", "v.zip", server, false, std::nullopt},
        {"not a URL", "https://exa mple.org/v.zip", server, false, std::nullopt},
        {"control characters", "https://h/\x01\x7f", server, false, std::nullopt},
        {"javascript", "javascript:alert(1)", server, false, std::nullopt},
        {"custom: same origin", "https://updates.example.org/v.zip", server, true,
         "https://updates.example.org/v.zip"},
        {"custom: explicit default port", "https://Updates.Example.org:443/v.zip", server, true,
         "https://Updates.Example.org:443/v.zip"},
        {"custom: another port", "https://updates.example.org:8443/v.zip", server, true, std::nullopt},
        {"custom: another host", "https://cdn.other.net/v.zip", server, true, std::nullopt},
        {"custom: http on the server", "http://updates.example.org/v.zip", url("http://updates.example.org"),
         true, std::nullopt},
        {"custom: server is http", "https://updates.example.org/v.zip", url("http://updates.example.org"),
         true, std::nullopt},
        {"custom: no server", "https://updates.example.org/v.zip", std::nullopt, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto allowed = UpdateURLPolicy::allowedURL(c.raw, c.server, c.customServerBuild);
        // Comparing text rather than Url values shows that the accepted address keeps its
        // spelling: capitals in the scheme or host and an explicit :443 come back unchanged, with
        // only the surrounding blanks gone.
        EXPECT_EQ(allowed ? std::optional<std::string>(allowed->toString()) : std::nullopt, c.allowed);
    }
}

TEST(UpdateURLPolicyTest, SameOriginIsTheRedirectRule) {
    const auto server = url("https://Updates.example.org");
    // Scheme and host are compared without regard to case, and a missing port counts as the
    // scheme's default. So :443 matches an https server with no port, while 8443 does not.
    EXPECT_TRUE(UpdateURLPolicy::isSameOrigin(*url("HTTPS://updates.EXAMPLE.org:443/x"), server));
    EXPECT_FALSE(UpdateURLPolicy::isSameOrigin(*url("https://updates.example.org:8443/x"), server));
    EXPECT_FALSE(UpdateURLPolicy::isSameOrigin(*url("http://updates.example.org/x"), server));
    // With no server there is no origin to match, so the answer is false rather than a pass.
    EXPECT_FALSE(UpdateURLPolicy::isSameOrigin(*url("https://updates.example.org/x"), std::nullopt));
}

TEST(UpdateURLPolicyTest, DigestsAreTrimmedLowerCasedAnd64HexDigits) {
    const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::string upper = digest;
    // The cast to unsigned char is what toupper requires, because a negative char value would be
    // undefined behaviour.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        std::optional<std::string> text;
        std::optional<std::string> normalized;
    };
    // The refused rows separate the length check from the character check. "inner blank" replaces
    // one digit, 32 + 1 + 31 characters, so the length is still 64 and only the blank can cause
    // the refusal. The NUL is built with std::string(1, '\0') because a plain literal would end at
    // that byte and add nothing.
    const Case cases[] = {
        {"canonical", digest, digest},
        {"upper case with a line break", upper + "\n", digest},
        {"blanks around", "  " + digest + "\t", digest},
        {"absent", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt},
        {"63 digits", digest.substr(1), std::nullopt},
        {"65 digits", digest + "0", std::nullopt},
        {"a g", "g" + digest.substr(1), std::nullopt},
        {"inner blank", digest.substr(0, 32) + " " + digest.substr(33), std::nullopt},
        {"full-width digit", "\uff10" + digest.substr(1), std::nullopt},
        {"a NUL", std::string(1, '\0') + digest.substr(1), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UpdateURLPolicy::normalizedSHA256(c.text), c.normalized);
    }
}

TEST(RolloutBucketTest, BucketsFromTheDigestAndInclusion) {
    // Read as one big-endian number, these four bytes are 3128432319, and its remainder by 100 is
    // the expected 19.
    EXPECT_EQ(RolloutBucket::bucket("abc"), 19); // digest begins ba 78 16 bf
    EXPECT_EQ(RolloutBucket::bucket(""), 10);

    struct Case {
        std::int64_t percent;
        bool included; // for "abc", bucket 19
    };
    // An install is included when its bucket is below the percentage: 19 < 20 is in, 19 < 19 is
    // out. Values above 100 act as everyone and negative ones as nobody. The field is 64 bits wide
    // because 5'000'000'000 does not fit in 32.
    for (const Case c : {Case{100, true}, Case{5'000'000'000, true}, Case{20, true}, Case{19, false},
                         Case{1, false}, Case{0, false}, Case{-5, false}}) {
        SCOPED_TRACE(c.percent);
        EXPECT_EQ(RolloutBucket::isIn("abc", c.percent), c.included);
    }
    EXPECT_TRUE(RolloutBucket::isIn("", 11));
    EXPECT_FALSE(RolloutBucket::isIn("", 10));
    // Holds whatever buckets these ids fall into, so no expected numbers are needed: 100 must
    // include an id and 0 must leave it out.
    for (const char* id : {"a", "b", "c", "d", "e", "f"}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(RolloutBucket::isIn(id, 100));
        EXPECT_FALSE(RolloutBucket::isIn(id, 0));
    }
}

TEST(UpdateInstallIDTest, CreatedOnceInLowerCaseAndKeptAsStored) {
    UserDefaults defaults("ids", std::make_shared<InMemoryDefaultsStore>());
    const std::string id = UpdateInstallID::value(defaults);
    // 32 hex digits and four hyphens make 36 characters.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id, text::lowercased(id));
    EXPECT_TRUE(Uuid::parse(id));
    // The second call must find the stored id. A fresh one each time would move the install to
    // another rollout bucket.
    EXPECT_EQ(UpdateInstallID::value(defaults), id);
    EXPECT_EQ(defaults.object("updateInstallID"), DefaultsValue(id));

    // Any non-empty text is taken as it is; an empty one, or another kind, is replaced.
    defaults.set("updateInstallID", DefaultsValue("not-a-uuid"));
    EXPECT_EQ(UpdateInstallID::value(defaults), "not-a-uuid");
    // Every pass overwrites the id made by the pass before, so the unusable value is what the next
    // call meets.
    for (const DefaultsValue& stored :
         {DefaultsValue(""), DefaultsValue(std::int64_t{42}), DefaultsValue(true)}) {
        defaults.set("updateInstallID", stored);
        const std::string replaced = UpdateInstallID::value(defaults);
        EXPECT_EQ(replaced.size(), 36u);
        // The replacement has to be written back, or the next call would create yet another id.
        EXPECT_EQ(defaults.object("updateInstallID"), DefaultsValue(replaced));
    }
}

} // namespace
} // namespace velnor
