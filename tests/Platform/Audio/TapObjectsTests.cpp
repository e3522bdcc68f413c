/*
 * Tests the bookkeeping that links audio taps, the aggregate devices built on them and the streams
 * of those devices. A tap is registered first; an aggregate is then described by a property list
 * that names the tap by its UID, and the format of the aggregate's stream is looked up through
 * that tap. Because of this link, removing the tap affects a device that still exists.
 */
#include "Platform/Audio/TapObjects.hpp"

#include <gtest/gtest.h>

namespace velnor {
namespace {

// The container is a template over its tap type; this minimal record supplies what the tests rely
// on, a description with the UUID and the stream format.
struct Tap {
    std::shared_ptr<const TapDescription> description;
    AudioStreamDescription format;
};

AudioPlistValue string(std::string text) {
    return {std::move(text)};
}

// Builds a description with a uid and a list of taps. Cases that need one of the two keys missing
// or of the wrong kind are written out by hand instead.
AudioPlistDictionary describing(std::string uid, AudioPlistArray taps) {
    return {{"uid", string(std::move(uid))}, {"taps", {std::move(taps)}}};
}

AudioPlistValue tapEntry(std::string uid) {
    return {AudioPlistDictionary{{"uid", string(std::move(uid))}}};
}

class TapObjectsTest : public ::testing::Test {
protected:
    // Registers one tap, "TAP-1", so that a description naming it is valid unless something else
    // in it is wrong.
    TapObjectsTest() {
        TapDescription description;
        description.uuid = "TAP-1";
        tap = objects.addTap({std::make_shared<const TapDescription>(description),
                              AudioStreamDescription::float32(48000, 2, true)});
    }

    TapObjects<Tap, AggregateTapDevice> objects{100};
    AudioObjectID tap = kAudioObjectUnknown;
};

TEST_F(TapObjectsTest, RefusesDescriptionsThatNameNoSingleTapOfOurs) {
    // Each entry breaks one rule and keeps the rest valid. The case with two taps, for instance,
    // names the known tap twice, so it fails on the count and not on an unknown name.
    const std::vector<std::pair<const char*, AudioPlistDictionary>> refused{
        {"no uid", {{"taps", {AudioPlistArray{tapEntry("TAP-1")}}}}},
        {"empty uid", describing("", {tapEntry("TAP-1")})},
        {"uid not a string", {{"uid", {true}}, {"taps", {AudioPlistArray{tapEntry("TAP-1")}}}}},
        {"no taps", {{"uid", string("agg")}}},
        {"two taps", describing("agg", {tapEntry("TAP-1"), tapEntry("TAP-1")})},
        {"entry not a dictionary", describing("agg", {string("TAP-1")})},
        {"entry without uid", describing("agg", {AudioPlistValue{AudioPlistDictionary{}}})},
        {"unknown tap", describing("agg", {tapEntry("TAP-2")})},
    };
    for (const auto& [why, description] : refused) {
        AudioObjectID device = kAudioObjectUnknown;
        EXPECT_EQ(objects.addAggregate(AggregateTapDevice::described(description), {}, device),
                  AudioHardwareStatus::illegalOperation)
            << why;
    }
    // A refusal must leave nothing behind, or a later device could clash with a half-made one.
    EXPECT_TRUE(objects.aggregates.empty());
}

TEST_F(TapObjectsTest, AggregateRecordsItsTapAndAnswersWithItsFormat) {
    AudioObjectID device = kAudioObjectUnknown;
    ASSERT_EQ(objects.addAggregate(AggregateTapDevice::described(describing("agg", {tapEntry("TAP-1")})), {},
                                   device),
              AudioStatus::noErr);
    const auto made = objects.aggregate(device);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->uid, "agg");
    EXPECT_EQ(made->tap, tap);
    AudioStreamDescription format;
    ASSERT_EQ(objects.streamFormat(made->stream, format), AudioStatus::noErr);
    EXPECT_EQ(format.sampleRate, 48000);
    // Every object has an identifier of its own.
    EXPECT_NE(device, tap);
    EXPECT_NE(made->stream, device);

    // A second device under the same UID is refused; the tap is free to serve another UID.
    AudioObjectID again = kAudioObjectUnknown;
    EXPECT_EQ(objects.addAggregate(AggregateTapDevice::described(describing("agg", {tapEntry("TAP-1")})), {},
                                   again),
              AudioHardwareStatus::illegalOperation);
    // One tap may serve several aggregates; it is the UID of the device that has to be unique.
    EXPECT_EQ(objects.addAggregate(AggregateTapDevice::described(describing("other", {tapEntry("TAP-1")})),
                                   {}, again),
              AudioStatus::noErr);

    // The stream of a device whose tap is gone has no format.
    ASSERT_EQ(objects.removeTap(tap), AudioStatus::noErr);
    EXPECT_EQ(objects.streamFormat(made->stream, format), AudioHardwareStatus::badObject);
    EXPECT_EQ(objects.removeTap(tap), AudioHardwareStatus::badObject);
    EXPECT_EQ(objects.removeAggregate(device), AudioStatus::noErr);
    EXPECT_FALSE(objects.aggregate(device));
}

} // namespace
} // namespace velnor
