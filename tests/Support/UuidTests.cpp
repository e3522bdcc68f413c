/*
 * Checks identifiers from creation through text and back, mostly by comparing whole values or
 * strings. Name-based and random ones are checked for their version and variant bits, parsing is
 * tried on good and malformed text, and ordering and hashing are checked on values differing in
 * single bytes. The tests share no state, only the small variant helper.
 */
#include "Support/Uuid.hpp"

#include <gtest/gtest.h>
#include <unordered_set>

namespace velnor {
namespace {

// The variant sits in the top two bits of byte 8, which must be binary 10. In the known vector
// that byte is 0x95, and 0x95 & 0xC0 gives 0x80.
bool hasRfc4122Variant(const Uuid& uuid) {
    return (uuid.bytes()[8] & 0xC0) == 0x80;
}

TEST(UuidTests, NameBasedMatchesTheKnownVector) {
    const Uuid id = Uuid::nameBased(Uuid::dnsNamespace(), "www.example.com");
    EXPECT_EQ(id.toString(), "2ED6657D-E927-568B-95E1-2665A8AEA6A2");
    EXPECT_EQ(id.version(), 5);
    EXPECT_TRUE(hasRfc4122Variant(id));
    // The name's bytes count, not just its letters.
    EXPECT_NE(Uuid::nameBased(Uuid::dnsNamespace(), "www.example.com."), id);
    EXPECT_NE(Uuid::nameBased(Uuid::urlNamespace(), "www.example.com"), id);
}

TEST(UuidTests, RandomIsVersion4InUpperCaseText) {
    const Uuid a = Uuid::random();
    const Uuid b = Uuid::random();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.version(), 4);
    EXPECT_TRUE(hasRfc4122Variant(a));
    const std::string text = a.toString();
    ASSERT_EQ(text.size(), 36u);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Groups of 8, 4, 4, 4 and 12 digits put the dashes at these indexes.
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(text[i], '-');
        else
            EXPECT_TRUE((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'A' && text[i] <= 'F')) << text;
    }
    EXPECT_EQ(Uuid::parse(text), a);
}

TEST(UuidTests, ParseTakesEitherCaseAndOnlyTheCanonicalShape) {
    const auto upper = Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    ASSERT_TRUE(upper);
    EXPECT_EQ(Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"), upper);
    EXPECT_EQ(Uuid::parse("e621E1F8-c36c-495A-93fc-0C247a3e6E5f"), upper);
    EXPECT_EQ(upper->toLowerString(), "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");

    // Several of these keep the right length of 36 and break only the shape: a dash missing or
    // shifted by one, a letter past F, or a leading space. A length check alone would let them in.
    for (const char* bad :
         {"", "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF",
          "E621E1F8C36C-495A-93FC-0C247A3E6E5F0", "{E621E1F8-C36C-495A-93FC-0C247A3E6E5}",
          "E621E1F8-C36C-495A-93FC-0C247A3E6E5G", "E621E1F-8C36C-495A-93FC-0C247A3E6E5F",
          " E621E1F8-C36C-495A-93FC-0C247A3E6E5", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F "})
        EXPECT_EQ(Uuid::parse(bad), std::nullopt) << bad;
}

TEST(UuidTests, OrdersByBytesAndHashes) {
    const Uuid nil;
    EXPECT_TRUE(nil.isNil());
    EXPECT_EQ(nil.toString(), "00000000-0000-0000-0000-000000000000");
    const Uuid low = *Uuid::parse("00000000-0000-0000-0000-0000000000FF");
    const Uuid high = *Uuid::parse("01000000-0000-0000-0000-000000000000");
    // The first byte weighs most, so 0xFF in the last byte still sorts below 0x01 in the first.
    EXPECT_LT(nil, low);
    EXPECT_LT(low, high);

    // The third value equals `high`, so the set keeps two only if equal values also hash alike.
    std::unordered_set<Uuid> set{low, high, *Uuid::parse("01000000-0000-0000-0000-000000000000")};
    EXPECT_EQ(set.size(), 2u);
}

} // namespace
} // namespace velnor
