/*
 * Checks how tapped audio gets its true sample rate and its final format. When the reported rate
 * and the device's rate differ, the meter holds the incoming lists and counts their frames against
 * the host time of their stamps. It then chooses one of the two rates and hands the held lists on
 * in order, followed by the list that triggered the decision. A delivery goes with each list and
 * either passes it through or converts it to 48 kHz planar stereo. Feed makes numbered lists, and
 * the fixture's sink records what comes out.
 */
#include "Capture/Fixtures/CaptureRig.hpp"
#include "Capture/SystemAudioFormat.hpp"
#include "Capture/TapDelivery.hpp"
#include "Capture/TapRateMeter.hpp"
#include "Platform/Audio/HostClock.hpp"

#include <cmath>
#include <gtest/gtest.h>

namespace velnor {
namespace {

// The format that the meters and deliveries here have to produce, whatever rate or layout goes in.
const AudioStreamDescription kPlanar48 = AudioStreamDescription::float32(48000, 2, false);

TEST(SystemAudioFormatTest, SameLayoutIgnoresPacketFieldsAndSmallRateDifferences) {
    auto rate = [](double r) { return AudioStreamDescription::float32(r, 2, false); };
    auto packets = kPlanar48;
    // Values that fit no real format, to show that the packet fields take no part in the
    // comparison.
    packets.bytesPerPacket = 99;
    packets.framesPerPacket = 7;
    // The limit lies at half a hertz: 0.4 off is still the same layout, 0.5 is not.
    const std::vector<std::tuple<AudioStreamDescription, bool>> cases{
        {rate(48000.4), true},
        {rate(48000.5), false},
        {packets, true},
        {AudioStreamDescription::float32(48000, 2, true), false},
        {AudioStreamDescription::float32(48000, 1, false), false},
        {AudioStreamDescription::int16(48000, 2, false), false},
    };
    for (const auto& [other, same] : cases)
        EXPECT_EQ(SystemAudioFormat::sameLayout(kPlanar48, other), same) << other.sampleRate;
}

TEST(SystemAudioFormatTest, FramesAreCountedOffTheFirstBuffer) {
    float data[16]{};
    AudioBufferList list;
    EXPECT_EQ(SystemAudioFormat::frameCount(list), 0u);
    // 64 bytes over 2 channels of 4 bytes each are 8 frames.
    list.push({2, 64, data});
    EXPECT_EQ(SystemAudioFormat::frameCount(list), 8u);
    list[0].numberChannels = 0; // taken as 1
    // 64 bytes over one channel of 4 bytes are 16 frames; a count of zero taken as it stands would
    // mean dividing by zero.
    EXPECT_EQ(SystemAudioFormat::frameCount(list), 16u);
    list[0].data = nullptr;
    // Without data the byte size does not count, so nobody is led to read frames that are not
    // there.
    EXPECT_EQ(SystemAudioFormat::frameCount(list), 0u);
}

// Planar stereo lists whose samples carry the list's number, so order can be read back.
struct Feed {
    explicit Feed(double rate, std::uint32_t frames = 512)
        : rate(rate)
        , frames(frames)
        , left(frames)
        , right(frames) {}

    // Refills the same two vectors each time, so a list changes its content once the next one is
    // made. A meter that kept the pointers instead of the samples would replay the last number
    // over and over.
    AudioBufferList next(float value) {
        std::fill(left.begin(), left.end(), value);
        std::fill(right.begin(), right.end(), value);
        AudioBufferList list;
        list.push({1, frames * 4, left.data()});
        list.push({1, frames * 4, right.data()});
        return list;
    }
    AudioTimeStamp stamp(double host) const {
        return AudioTimeStamp::atHostTime(HostClock::fromSeconds(host));
    }

    double rate;
    std::uint32_t frames;
    std::vector<float> left, right;
};

struct Sunk {
    float value;
    AudioTimeStamp time;
    // Borrowed from the meter; the tests look through it only while that meter is alive.
    const TapDelivery* delivery;
    std::uint32_t frames;
};

class TapRateMeterTest : public ::testing::Test {
protected:
    std::unique_ptr<TapRateMeter> make(std::optional<double> deviceRate, double reported = 48000) {
        return TapRateMeter::make(
            AudioStreamDescription::float32(reported, 2, false), deviceRate, kPlanar48, 0.5,
            [this](const AudioBufferList& list, const AudioTimeStamp& time, TapDelivery& d) {
                // Reads the sample at once and keeps only the number, not the list.
                sunk.push_back({static_cast<const float*>(list[0].data)[0], time, &d,
                                SystemAudioFormat::frameCount(list)});
            });
    }
    // Lists at `rate` frames per second from host time 100 s on; returns how many were fed.
    int feedFor(TapRateMeter& meter, Feed& feed, double seconds, int first = 0) {
        // Rounded up: half a second at 44100 Hz is 43.07 lists of 512 frames, so 44 are fed. The
        // last of them starts at 0.4992 seconds, still inside the window; the next would start at
        // 0.5108 and end it.
        const int count = int(std::ceil(seconds * feed.rate / feed.frames));
        for (int i = first; i < first + count; ++i)
            meter.receive(feed.next(float(i)), feed.stamp(100 + i * feed.frames / feed.rate));
        return count;
    }
    std::vector<float> values() const {
        std::vector<float> v;
        for (const auto& s : sunk)
            v.push_back(s.value);
        return v;
    }

    CaptureLogs logs;
    std::vector<Sunk> sunk;
};

TEST_F(TapRateMeterTest, WithoutASecondCandidateTheReportedRateIsUsedFromTheFirstBuffer) {
    // No device rate, a rate of zero and one within half a hertz of the reported rate each leave a
    // single candidate.
    for (std::optional<double> device :
         {std::optional<double>(), std::optional(0.0), std::optional(48000.4)}) {
        sunk.clear();
        auto meter = make(device);
        ASSERT_TRUE(meter);
        EXPECT_EQ(meter->candidateCount(), 1u);
        // Already chosen before a buffer has arrived, so nothing is held and the start of the
        // recording is not delayed.
        ASSERT_TRUE(meter->chosen());
        Feed feed(48000);
        meter->receive(feed.next(1), feed.stamp(100));
        ASSERT_EQ(sunk.size(), 1u);
        EXPECT_TRUE(sunk[0].delivery->isPassThrough());
    }
    EXPECT_EQ(logs.count("systemTapRateMeasured"), 0u);
}

TEST_F(TapRateMeterTest, SettlesOnTheMeasuredRateAndReplaysHeldBuffersInOrderBeforeTheTrigger) {
    auto meter = make(44100);
    Feed feed(44100);
    const int fed = feedFor(*meter, feed, 0.5);
    EXPECT_TRUE(sunk.empty()) << "the first half second is held";
    // The trigger lies the window after the first list.
    meter->receive(feed.next(float(fed)), feed.stamp(100 + fed * feed.frames / feed.rate));
    ASSERT_TRUE(meter->chosen());
    // The 44 held lists bring 22528 frames in 0.5108 seconds, which gives 44100 per second. The
    // trigger's own frames are left out, as they begin where the measured span ends.
    EXPECT_NEAR(*meter->measuredRate(), 44100, 1);
    // The trigger has to come out in the same call, after the held lists; sent ahead of them it
    // would break the order of the track.
    ASSERT_EQ(sunk.size(), std::size_t(fed + 1));
    for (int i = 0; i <= fed; ++i) {
        EXPECT_EQ(sunk[i].value, float(i));
        // Replayed lists keep their original stamps, although they reach the sink up to half a
        // second later.
        EXPECT_EQ(sunk[i].time, feed.stamp(100 + i * feed.frames / feed.rate));
    }
    EXPECT_EQ(sunk[0].delivery->output(), kPlanar48);
    EXPECT_FALSE(sunk[0].delivery->isPassThrough());
    // Output rate over input rate, so a value above 1 means that frames are added.
    EXPECT_NEAR(sunk[0].delivery->rateRatio(), 48000 / 44100.0, 1e-9);
    // Converted to 48 kHz: about 512 x 48000/44100 frames per list.
    EXPECT_NEAR(double(sunk.back().frames), 557, 64);

    const auto record = logs.named("systemTapRateMeasured");
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(record[0].level, VelLog::Level::info);
    EXPECT_EQ(record[0].context,
              (VelLog::Context{
                  {"tapReports", "48000"}, {"device", "44100"}, {"measured", "44100"}, {"chosen", "44100"}}));
    // Afterwards every list passes straight through.
    meter->receive(feed.next(-1), feed.stamp(200));
    EXPECT_EQ(sunk.back().value, -1);
}

TEST_F(TapRateMeterTest, HalfwayChoosesTheReportedRateAndAFarMeasurementIsUnexpected) {
    struct Case {
        double deviceRate;
        double deliveredRate;
        std::uint32_t frames;
        std::string chosen;
        VelLog::Level level;
    };
    // 460 frames at 46 kHz are exactly 10 ms apart, so the measurement lands exactly halfway.
    for (const auto& c : {Case{44000, 46000, 460, "48000", VelLog::Level::info},
                          Case{44100, 30000, 512, "44100", VelLog::Level::warn}}) {
        // The first case lies at 46000, midway between 44000 and 48000, and the tie goes to the
        // reported rate. In the second, 30000 is 14100 away from the device rate and 18000 from
        // the reported one. The nearer is taken, but as neither fits, the record becomes a warning
        // marked unexpected.
        TapRateMeterTest::sunk.clear();
        auto meter = make(c.deviceRate);
        Feed feed(c.deliveredRate, c.frames);
        // 0.6 seconds reach past the window of half a second, so the decision falls within the
        // feeding.
        feedFor(*meter, feed, 0.6);
        const auto records = logs.named("systemTapRateMeasured");
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().context->at("chosen"), c.chosen) << c.deliveredRate;
        EXPECT_EQ(records.back().level, c.level);
        EXPECT_EQ(records.back().context->contains("unexpected"), c.level == VelLog::Level::warn);
    }
}

TEST_F(TapRateMeterTest, AStampWithoutHostTimeDecidesOnWhatIsHeld) {
    Feed feed(44100);
    AudioTimeStamp noHost;
    {
        auto meter = make(44100);
        // Nothing is held yet, so there is nothing to measure and the reported rate is used. The
        // list itself still has to come out.
        meter->receive(feed.next(0), noHost);
        EXPECT_EQ(meter->measuredRate(), std::nullopt);
        ASSERT_EQ(sunk.size(), 1u);
        EXPECT_EQ(logs.named("systemTapRateMeasured").back().context->at("measured"), "none");
        EXPECT_EQ(logs.named("systemTapRateMeasured").back().context->at("chosen"), "48000");
    }
    sunk.clear();
    auto meter = make(44100);
    // 18 lists, whose starts span 17 lists' worth of time. Counting the last one's frames too
    // would give 44100 x 18/17, about 46694, which is nearer to 48000 and would lead to the wrong
    // choice.
    const int fed = feedFor(*meter, feed, 0.2);
    meter->receive(feed.next(-1), noHost);
    // Ending at the last held list's start: its own frames are left out.
    EXPECT_NEAR(*meter->measuredRate(), 44100, 1);
    EXPECT_EQ(sunk.size(), std::size_t(fed + 1));
    EXPECT_EQ(sunk.back().value, -1);
}

TEST_F(TapRateMeterTest, FinishDeliversWhatIsHeld) {
    auto meter = make(44100);
    Feed feed(44100);
    meter->receive(feed.next(5), feed.stamp(100));
    // A single list gives no span of time to measure, so the finish falls back on the reported
    // rate and does not drop the list.
    meter->finish();
    EXPECT_EQ(meter->measuredRate(), std::nullopt);
    ASSERT_EQ(sunk.size(), 1u);
    EXPECT_EQ(sunk[0].value, 5);
    EXPECT_TRUE(sunk[0].delivery->isPassThrough()) << "the reported rate";
    // A second finish must not deliver the held list again.
    meter->finish();
    EXPECT_EQ(sunk.size(), 1u);
}

TEST_F(TapRateMeterTest, AListThatCannotBeHeldTriggersTheDecision) {
    // 512 lists of 8 frames fit in half a second of storage; the 513th does not get held.
    {
        auto meter = make(44100);
        Feed small(44100, 8);
        // The stamps lie only 10 microseconds apart, about 5 ms in all, so it is not the time
        // window that ends the holding. The 4096 frames held by then are also far below the
        // storage limit on frames; the number of lists is what runs out.
        for (int i = 0; i < 513; ++i)
            meter->receive(small.next(float(i)), small.stamp(100 + i * 1e-5));
        EXPECT_TRUE(meter->chosen());
        EXPECT_EQ(sunk.size(), 513u);
        EXPECT_EQ(sunk.back().value, 512);
    }
    {
        sunk.clear();
        auto meter = make(44100);
        Feed feed(44100);
        meter->receive(feed.next(0), feed.stamp(100));
        // One buffer instead of the two that the reported format calls for. It cannot be stored
        // beside the first list, but it still reaches the sink after it.
        float mono[512]{};
        AudioBufferList one;
        one.push({1, sizeof mono, mono});
        meter->receive(one, feed.stamp(100.01));
        EXPECT_TRUE(meter->chosen());
        EXPECT_EQ(sunk.size(), 2u);
    }
    {
        sunk.clear();
        auto meter = make(44100);
        Feed huge(44100, 48000); // more than the 36 000 frames of storage
        meter->receive(huge.next(0), huge.stamp(100));
        EXPECT_TRUE(meter->chosen());
        // Too large to be held even as the first list, it is delivered directly and not lost.
        EXPECT_EQ(sunk.size(), 1u);
    }
}

TEST(TapDeliveryTest, SameLayoutPassesThroughEvenWithASlightlyDifferentRate) {
    auto delivery = TapDelivery::make(AudioStreamDescription::float32(48000.3, 2, false), kPlanar48);
    ASSERT_TRUE(delivery);
    EXPECT_TRUE(delivery->isPassThrough());
    // 48000 over 48000.3 is about 0.999994: the ratio tells the small difference, though nothing
    // is converted.
    EXPECT_NE(delivery->rateRatio(), 1.0);
    EXPECT_NEAR(delivery->rateRatio(), 1.0, 1e-5);
    Feed feed(48000);
    const AudioBufferList list = feed.next(0.5f);
    int calls = 0;
    delivery->deliver(
        list, feed.stamp(1),
        [&](const AudioBufferList& out, const AudioStreamDescription& format, const AudioTimeStamp& time) {
            ++calls;
            // The same address shows that the samples were not copied.
            EXPECT_EQ(out[0].data, list[0].data);
            // The handler is told the agreed output format, not the input's 48000.3 Hz.
            EXPECT_EQ(format, kPlanar48);
            EXPECT_EQ(time, feed.stamp(1));
        });
    EXPECT_EQ(calls, 1);
}

TEST(TapDeliveryTest, ConversionKeepsItsOutputBufferAndDropsListsItCannotWrap) {
    auto delivery = TapDelivery::make(AudioStreamDescription::float32(44100, 2, true), kPlanar48);
    ASSERT_TRUE(delivery);
    std::vector<float> interleaved(1024, 0.25f);
    AudioBufferList list;
    // 512 frames of 2 interleaved channels with 4 bytes each, 4096 bytes in all.
    list.push({2, 512 * 8, interleaved.data()});
    std::vector<const void*> outputs;
    std::uint64_t frames = 0;
    for (int i = 0; i < 20; ++i)
        delivery->deliver(
            list, AudioTimeStamp{},
            [&](const AudioBufferList& out, const AudioStreamDescription&, const AudioTimeStamp&) {
                outputs.push_back(out[0].data);
                frames += SystemAudioFormat::frameCount(out);
                // One interleaved buffer goes in, two planar ones come out.
                EXPECT_EQ(out.count(), 2u);
            });
    ASSERT_FALSE(outputs.empty());
    // The same output memory serves each call, so nothing is allocated anew during conversion. A
    // handler therefore has to use or copy the samples before the next delivery.
    EXPECT_TRUE(std::all_of(outputs.begin(), outputs.end(), [&](auto p) { return p == outputs.front(); }));
    // 10240 frames in make about 11146 out; the margin leaves room for frames the converter still
    // holds back.
    EXPECT_NEAR(double(frames), 20 * 512 * 48000 / 44100.0, 600);

    AudioBufferList planar; // the wrong shape for an interleaved input
    planar.push({1, 2048, interleaved.data()});
    planar.push({1, 2048, interleaved.data()});
    // The two planar buffers add up to the same 4096 bytes as the list above, so it is the shape
    // and not the size that gets this list dropped. The handler is not called for it.
    const std::size_t before = outputs.size();
    delivery->deliver(planar, AudioTimeStamp{}, [&](auto&&...) { outputs.push_back(nullptr); });
    EXPECT_EQ(outputs.size(), before);
}

} // namespace
} // namespace velnor
