#include "base/Dates.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace tandrel {
namespace {

constexpr double k20240110Noon = 1704888000.0;  // 2024-01-10T12:00:00Z

TEST(Dates, ParseISO8601WithAndWithoutFraction) {
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    const std::vector<Case> cases = {
        {"2024-01-10T12:00:00Z", k20240110Noon},
        {"2024-01-10T12:00:00.250Z", k20240110Noon + 0.25},
        {"2024-01-10T14:00:00+02:00", k20240110Noon},
        {"2024-01-10T07:30:00-0430", k20240110Noon},
        {"2001-01-01T00:00:00Z", kSeconds1970To2001},
        {"1969-12-31T23:59:59Z", -1.0},
        {"2024-02-29T00:00:00Z", 1709164800.0},
        {"2023-02-29T00:00:00Z", std::nullopt},  // not a leap year
        {"2024-01-10T24:00:00Z", std::nullopt},
        {"2024-01-10T12:00:60Z", std::nullopt},
        {"2024-01-10T12:00:00", std::nullopt},   // no zone
        {"2024-01-10 12:00:00Z", std::nullopt},
        {"2024-01-10t12:00:00z", std::nullopt},
        {"2024-01-10T12:00:00.Z", std::nullopt},
        {"2024-01-10T12:00:00Z ", std::nullopt},
        {"24-01-10T12:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseISO8601(c.text), c.value) << c.text;

    EXPECT_FALSE(parseISO8601("2024-01-10T12:00:00.5Z", FractionalSeconds::forbidden));
    EXPECT_TRUE(parseISO8601("2024-01-10T12:00:00Z", FractionalSeconds::forbidden));
    EXPECT_FALSE(parseISO8601("2024-01-10T12:00:00Z", FractionalSeconds::required));
    EXPECT_EQ(parseISO8601("2024-01-10T12:00:00.123456Z", FractionalSeconds::required), k20240110Noon + 0.123456);
}

TEST(Dates, FormatISO8601) {
    EXPECT_EQ(formatISO8601(k20240110Noon, false), "2024-01-10T12:00:00Z");
    EXPECT_EQ(formatISO8601(k20240110Noon + 0.089, true), "2024-01-10T12:00:00.089Z");
    // Milliseconds are truncated, never rounded up into the next second.
    EXPECT_EQ(formatISO8601(k20240110Noon + 0.9999, true), "2024-01-10T12:00:00.999Z");
    EXPECT_EQ(formatISO8601(k20240110Noon + 0.9999, false), "2024-01-10T12:00:00Z");
    EXPECT_EQ(formatISO8601(-0.5, true), "1969-12-31T23:59:59.500Z");
    EXPECT_EQ(formatISO8601(0, true), "1970-01-01T00:00:00.000Z");
    // What the fractional form writes, it reads back.
    for (double x : {k20240110Noon + 0.123, 1741064767.089, 978307200.001}) {
        auto back = parseISO8601(formatISO8601(x, true));
        ASSERT_TRUE(back);
        EXPECT_EQ(formatISO8601(*back, true), formatISO8601(x, true));
        EXPECT_NEAR(*back, x, 1e-6);
    }
}

TEST(Dates, CanonicalInstantsRoundTripExactlyThroughBothEpochs) {
    // File times over a wide span, with nanoseconds; after canonicalisation the trip
    // 1970 -> 2001 -> 1970 must give the identical double (a stored modification date is compared
    // with exact equality).
    std::mt19937_64 random(42);
    std::uniform_int_distribution<std::int64_t> seconds(-1'000'000'000, 4'000'000'000);
    std::uniform_int_distribution<std::int64_t> nanos(0, 999'999'999);
    for (int i = 0; i < 20000; ++i) {
        const double instant = instantFromTimespec(seconds(random), nanos(random));
        const double stored2001 = since2001From1970(instant);
        ASSERT_EQ(since1970From2001(stored2001), instant) << std::hexfloat << instant;
        ASSERT_EQ(canonicalInstant(instant), instant);
    }
    // A pre-1985 value with a fine fraction is moved by canonicalisation, by less than 1e-7 s.
    const double early = 123456789.123456789;
    EXPECT_NEAR(canonicalInstant(early), early, 1e-7);
    // Modern times are untouched.
    const double modern = 1704888000.123456789;
    EXPECT_EQ(canonicalInstant(modern), modern);
    EXPECT_GT(nowSince1970(), k20240110Noon);
}

TEST(Dates, PatternParsingIsStrictAndConsumesTheWholeText) {
    const char* rfc822 = "EEE, dd MMM yyyy HH:mm:ss zzz";
    EXPECT_EQ(parseDateWithPattern("Wed, 10 Jan 2024 12:00:00 GMT", rfc822), k20240110Noon);
    EXPECT_EQ(parseDateWithPattern("Wed, 10 Jan 2024 14:00:00 +0200", "EEE, dd MMM yyyy HH:mm:ss Z"), k20240110Noon);
    // Lenient parsing would make something of these.
    EXPECT_FALSE(parseDateWithPattern("01/10/2024", rfc822));
    EXPECT_FALSE(parseDateWithPattern("Wed, 32 Jan 2024 12:00:00 GMT", rfc822));
    EXPECT_FALSE(parseDateWithPattern("Wed, 10 Jan 2024 12:00:00 GMT trailing", rfc822));
    EXPECT_FALSE(parseDateWithPattern("", rfc822));

    // A pattern without a zone uses the zone given (the system zone when none is given).
    EXPECT_EQ(parseDateWithPattern("2024-01-10 21:00:00", "yyyy-MM-dd HH:mm:ss", "en_US_POSIX", "Asia/Tokyo"),
              k20240110Noon);
    EXPECT_FALSE(parseDateWithPattern("2024-01-10 21:00:00", "yyyy-MM-dd HH:mm:ss", "en_US_POSIX", "Not/AZone"));

    EXPECT_EQ(formatDateWithPattern(k20240110Noon + 5.7, "yyyy-MM-dd_HH-mm-ss", "en_US_POSIX", "UTC"),
              "2024-01-10_12-00-05");
}

}  // namespace
}  // namespace tandrel
