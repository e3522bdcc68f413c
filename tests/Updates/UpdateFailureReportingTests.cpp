// How update failures are classed for reports and for the rejected-offer mark, and the persistent gate
// that keeps the same failure from being reported twice.

#include "Platform/HttpTransport.hpp"
#include "Support/Error.hpp"
#include "Support/UserDefaults.hpp"
#include "Updates/UpdateFailureClass.hpp"
#include "Updates/UpdateInstallError.hpp"
#include "Updates/UpdateReportLimiter.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

namespace velnor {
namespace {

using Kind = UpdateInstallError::Kind;
using namespace std::chrono_literals;

// One error with the three answers expected for it. Holding the error as an exception_ptr lets
// types that share no base with UpdateInstallError, such as std::runtime_error, sit in the same
// table.
struct ClassRow {
    const char* name;
    std::exception_ptr error;
    const char* kind;
    bool reportable;
    bool verification;
};

// Reportable and verification are independent answers: signer is a verification failure that is
// not reported, swap is reported without being one, and download is neither. Errors outside
// UpdateInstallError all get the kind "other" yet still differ in reportability: a URL error and a
// cancellation are not reported, a file error and a foreign exception are.
TEST(UpdateFailureClassTest, EveryErrorHasItsKindReportabilityAndVerificationClass) {
    const ClassRow rows[] = {
        {"extract", std::make_exception_ptr(UpdateInstallError::extractFailed("x")), "extract", true, true},
        {"signature", std::make_exception_ptr(UpdateInstallError::signatureInvalid("x")), "signature", true,
         true},
        {"signer", std::make_exception_ptr(UpdateInstallError::signerMismatch("x")), "signer", false, true},
        {"download", std::make_exception_ptr(UpdateInstallError::downloadFailed("x")), "download", false,
         false},
        {"refused", std::make_exception_ptr(UpdateInstallError::downloadRefused("x")), "downloadRefused",
         true, true},
        {"version", std::make_exception_ptr(UpdateInstallError::versionMismatch("x")), "version", true, true},
        {"swap", std::make_exception_ptr(UpdateInstallError::swapFailed("x")), "swap", true, false},
        {"hash", std::make_exception_ptr(UpdateInstallError::of(Kind::hashMismatch)), "hash", true, true},
        {"missingHash", std::make_exception_ptr(UpdateInstallError::of(Kind::missingHash)), "missingHash",
         true, true},
        {"busy", std::make_exception_ptr(UpdateInstallError::of(Kind::busy)), "busy", false, false},
        {"notInApplications", std::make_exception_ptr(UpdateInstallError::of(Kind::notInApplications)),
         "notInApplications", false, false},
        {"notWritable", std::make_exception_ptr(UpdateInstallError::of(Kind::notWritable)), "notWritable",
         true, false},
        {"noKeptBundle", std::make_exception_ptr(UpdateInstallError::of(Kind::noKeptBundle)), "noKeptBundle",
         true, false},
        {"url", std::make_exception_ptr(UrlError(UrlErrorCode::timedOut)), "other", false, false},
        {"cancelled", std::make_exception_ptr(CancellationError()), "other", false, false},
        {"file error", std::make_exception_ptr(Error("диск", std::string(ErrorDomain::cocoa), 640)), "other",
         true, false},
        {"foreign", std::make_exception_ptr(std::runtime_error("boom")), "other", true, false},
    };
    for (const ClassRow& row : rows) {
        // The expectations below do not stop the loop, so the trace is what ties a failure to its
        // row.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(UpdateFailureClass::kind(row.error), row.kind);
        EXPECT_EQ(UpdateFailureClass::isReportable(row.error), row.reportable);
        EXPECT_EQ(UpdateFailureClass::isVerificationFailure(row.error), row.verification);
    }
}

// GoogleTest builds a new fixture for each test, so the store starts empty every time and no key
// admitted in one test can be refused in another.
class UpdateReportLimiterTest : public ::testing::Test {
protected:
    std::shared_ptr<InMemoryDefaultsStore> store = std::make_shared<InMemoryDefaultsStore>();
    // Members are initialised in the order they are declared, so `store` has to stay above this
    // line.
    UserDefaults defaults{"limiter-tests", store};
    // A fixed instant from which every date in these tests is derived; the clock is never read.
    Date t0 = Date{} + 800'000'000s;
};

TEST_F(UpdateReportLimiterTest, WithoutWindowAKeyIsAdmittedOnceAlsoAcrossInstances) {
    // Each call builds its own limiter, so the refusal that follows can come only from what this
    // one left in `defaults`. Without a window, even 1000 hours do not admit the key again.
    EXPECT_TRUE(UpdateReportLimiter(defaults).shouldReport("failure|swap|2.4.0 (60)", t0, std::nullopt));
    EXPECT_FALSE(
        UpdateReportLimiter(defaults).shouldReport("failure|swap|2.4.0 (60)", t0 + 1000h, std::nullopt));
    // The key counts as a whole: build 61 instead of 60 makes it a new one.
    EXPECT_TRUE(UpdateReportLimiter(defaults).shouldReport("failure|swap|2.4.0 (61)", t0, std::nullopt));
}

TEST_F(UpdateReportLimiterTest, AWindowedKeyWaitsForTheWindowAlsoAfterADateInTheFuture) {
    UpdateReportLimiter limiter(defaults);
    EXPECT_TRUE(limiter.shouldReport("mismatch|1.5.0 (7)", t0, 86'400.0));
    // The window is in seconds and its end is inclusive: 86,399 are too few, 86,400 are enough.
    // This refusal must not store a new date, or the next call would be only one second into its
    // window.
    EXPECT_FALSE(limiter.shouldReport("mismatch|1.5.0 (7)", t0 + 86'399s, 86'400.0));
    EXPECT_TRUE(limiter.shouldReport("mismatch|1.5.0 (7)", t0 + 86'400s, 86'400.0));
    // The clock went back: the stored date lies ahead, and the window counts from it.
    EXPECT_FALSE(limiter.shouldReport("mismatch|1.5.0 (7)", t0, 86'400.0));
    // The last admission was at t0 + 86,400 s, so 86,399 s have passed here and the next line
    // completes the window. Had the refusal at t0 stored its date, this call would already be
    // admitted.
    EXPECT_FALSE(limiter.shouldReport("mismatch|1.5.0 (7)", t0 + 86'400s + 86'399s, 86'400.0));
    EXPECT_TRUE(limiter.shouldReport("mismatch|1.5.0 (7)", t0 + 2 * 86'400s, 86'400.0));
}

TEST_F(UpdateReportLimiterTest, KeepsTheFortyNewestEntries) {
    UpdateReportLimiter limiter(defaults);
    // Keys k0 to k40 are dated one second apart, which makes k0 the oldest of 41 and the one to be
    // dropped.
    for (int i = 0; i < 41; ++i)
        ASSERT_TRUE(
            limiter.shouldReport("k" + std::to_string(i), t0 + std::chrono::seconds(i), std::nullopt));
    const auto stored = defaults.dictionaryForKey("updates.reported");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 40u);
    EXPECT_FALSE(stored->contains("k0"));
    // A dropped key is forgotten, so k0 is admitted again even without a window, while k40, among
    // the newest, is still refused.
    EXPECT_TRUE(limiter.shouldReport("k0", t0 + 100s, std::nullopt));
    EXPECT_FALSE(limiter.shouldReport("k40", t0 + 100s, std::nullopt));
}

TEST_F(UpdateReportLimiterTest, AStoredValueThatIsNotADictionaryOfDatesReadsAsEmpty) {
    // Two wrong shapes: a text where the dictionary belongs, and a dictionary whose value is a
    // number. The second uses the very key asked for below, so its admission shows that the 3 is
    // not taken for a date.
    const DefaultsValue bad[] = {DefaultsValue("text"),
                                 DefaultsValue(DefaultsValue::Dictionary{{"k", DefaultsValue(3)}})};
    for (const DefaultsValue& value : bad) {
        // Replaces what the previous round stored; otherwise "k" would already be recorded and
        // refused.
        defaults.set("updates.reported", value);
        EXPECT_TRUE(UpdateReportLimiter(defaults).shouldReport("k", t0, std::nullopt));
        const auto stored = defaults.dictionaryForKey("updates.reported");
        ASSERT_TRUE(stored);
        // The admission also repairs the entry: a readable dictionary with the date t0 takes the
        // place of the bad value.
        EXPECT_EQ(stored->at("k").dateValue(), t0);
    }
}

} // namespace
} // namespace velnor
