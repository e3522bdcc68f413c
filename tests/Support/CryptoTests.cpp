/*
 * Pins hashing, random bytes, hex and base64 to fixed, known results, so a change in the routines
 * shows up against a literal. Hashes are checked in one shot and through an incremental hasher,
 * where `finish` both returns the digest and clears the state. The two decoders report bad input
 * as `std::nullopt`, which is distinct from the valid empty result for empty text.
 */
#include "Support/Crypto.hpp"

#include <gtest/gtest.h>
#include <string>

namespace velnor::crypto {
namespace {

TEST(CryptoTests, DigestsMatchPublishedVectors) {
    EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    const Bytes abc{'a', 'b', 'c'};
    EXPECT_EQ(sha256(abc), sha256("abc"));
    EXPECT_EQ(sha1(abc), sha1("abc"));
}

TEST(CryptoTests, IncrementalHasherMatchesOneShotAndStartsOverAfterFinish) {
    const std::string data(1'000'003, 'a');
    Sha256Hasher hasher;
    // Uneven pieces, including an empty one, so chunk boundaries do not line up with blocks.
    std::size_t offset = 0;
    // The offsets reach 0, 1, 64, 128, 193 and 4289: the early pieces end on 64-byte block edges,
    // the later ones one byte past, and the rest goes in as one large piece.
    for (std::size_t piece : {0u, 1u, 63u, 64u, 65u, 4096u}) {
        hasher.update(std::string_view(data).substr(offset, piece));
        offset += piece;
    }
    hasher.update(std::string_view(data).substr(offset));
    EXPECT_EQ(hexEncode(hasher.finish()), "cf5f310cac13bb0f1de288d09940e8ee441e8d5d88b0fd4ec6021c405fda8c8c");

    hasher.update("abc");
    EXPECT_EQ(hasher.finish(), sha256("abc"));
    // No update since the last `finish`, so the digest is that of empty input, not of "abc" again.
    EXPECT_EQ(hasher.finish(), sha256(""));
}

TEST(CryptoTests, RandomBytesHaveTheRequestedLengthAndDiffer) {
    EXPECT_TRUE(randomBytes(0).empty());
    const Bytes a = randomBytes(32);
    const Bytes b = randomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
}

TEST(CryptoTests, HexEncodesLowerCaseAndDecodesEitherCase) {
    const Bytes bytes{0x00, 0x7f, 0x80, 0xab, 0xff};
    EXPECT_EQ(hexEncode(bytes), "007f80abff");
    EXPECT_EQ(hexDecode("007F80ABff"), bytes);
    EXPECT_EQ(hexDecode(""), Bytes{});
    EXPECT_EQ(hexDecode("abc"), std::nullopt);
    EXPECT_EQ(hexDecode("0g"), std::nullopt);
    EXPECT_EQ(hexDecode(" 00"), std::nullopt);
}

TEST(CryptoTests, Base64FollowsRfc4648AndRefusesMalformedText) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe", "//4="},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(plain), encoded);
        const auto decoded = base64Decode(encoded);
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
    }
    // In order: short padding, no padding, a line break, too much padding, text after padding, a
    // foreign character, padding inside a group, a space.
    for (const char* bad : {"Zg=", "Zg", "Zm9v\n", "Z===", "Zg==Zg==", "Zm9*", "Zm=v", "Zm 9v"})
        EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
}

} // namespace
} // namespace velnor::crypto
