#include "base/PropertyList.h"

#include "base/Dates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <sys/resource.h>

#include "support/HostilePropertyLists.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using Dictionary = PropertyList::Dictionary;
using Array = PropertyList::Array;

PropertyList sample(double date) {
    return PropertyList::dictionary({
        {"CFBundleIdentifier", PropertyList::string("com.example.App")},
        {"name", PropertyList::string("Ünïcode & <xml>")},
        {"negative", PropertyList::integer(-42)},
        {"max", PropertyList::integer(std::numeric_limits<std::int64_t>::max())},
        {"min", PropertyList::integer(std::numeric_limits<std::int64_t>::min())},
        {"huge", PropertyList::unsignedInteger(18'446'744'073'709'551'615ull)},
        {"ratio", PropertyList::real(0.1)},
        {"flag", PropertyList::boolean(true)},
        {"off", PropertyList::boolean(false)},
        {"when", PropertyList::date(date)},
        {"bytes", PropertyList::data(std::string("\x00\x01\xFFkey", 6))},
        {"empty", PropertyList::data("")},
        {"list", PropertyList::array({PropertyList::string("a"), PropertyList::integer(0),
                                      PropertyList::dictionary({{"inner", PropertyList::real(-2.5)}})})},
    });
}

TEST(PropertyList, BinaryAndXmlRoundTripKeepEveryType) {
    for (PlistFormat format : {PlistFormat::xml, PlistFormat::binary}) {
        const PropertyList original = sample(1704888000.0);
        auto written = writePropertyList(original, format);
        ASSERT_TRUE(written) << written.error().description();
        EXPECT_EQ(written->starts_with("bplist00"), format == PlistFormat::binary);
        auto read = readPropertyList(*written);
        ASSERT_TRUE(read) << read.error().description();
        EXPECT_EQ(*read, original);

        EXPECT_EQ(*read->stringAt("CFBundleIdentifier"), "com.example.App");
        EXPECT_EQ(read->find("negative")->asInteger(), -42);
        EXPECT_FALSE(read->find("negative")->asUnsignedInteger());
        EXPECT_FALSE(read->find("huge")->asInteger());  // above the signed range, never read as -1
        EXPECT_EQ(read->find("huge")->asUnsignedInteger(), 18'446'744'073'709'551'615ull);
        EXPECT_EQ(read->find("ratio")->asReal(), 0.1);
        EXPECT_EQ(read->find("max")->asNumber(), 9223372036854775807.0);
        EXPECT_EQ(read->find("when")->asDate(), 1704888000.0);
        EXPECT_FALSE(read->find("when")->asReal());
        EXPECT_EQ(read->find("bytes")->asData()->size(), 6u);
        EXPECT_EQ(read->find("off")->asBool(), false);
        EXPECT_EQ(read->arrayAt("list")->at(2).find("inner")->asReal(), -2.5);
        EXPECT_EQ(read->find("missing"), nullptr);
        EXPECT_EQ(read->stringAt("flag"), nullptr);  // wrong type
    }
    // The binary form keeps fractions of a second (to the microsecond); dates before 2001 work too.
    for (double date : {1704888000.25, 1704888000.123456, 500000000.5, 978307199.25}) {
        auto back = readPropertyList(*writePropertyList(PropertyList::array({PropertyList::date(date)}),
                                                        PlistFormat::binary));
        ASSERT_TRUE(back);
        EXPECT_NEAR(*back->asArray()->front().asDate(), date, 1e-6);
    }
}

TEST(PropertyList, ReadsAnInfoPlistFile) {
    test::TempDir dir;
    const auto path = dir.write("Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<!-- a comment <dict> that does not nest -->
	<key>CFBundleShortVersionString</key>
	<string>2.4</string>
	<key>CFBundleVersion</key>
	<string>4512</string>
	<key>LSMinimumSystemVersion</key>
	<string>11.0</string>
	<key>SUEnableAutomaticChecks</key>
	<true/>
	<key>LSArchitecturePriority</key>
	<array><string>arm64</string><string>x86_64</string></array>
	<key>Built</key>
	<date>2024-01-10T12:00:00Z</date>
</dict>
</plist>
)");
    auto plist = readPropertyListFile(path);
    ASSERT_TRUE(plist) << plist.error().description();
    EXPECT_EQ(*plist->stringAt("CFBundleShortVersionString"), "2.4");
    EXPECT_EQ(plist->find("SUEnableAutomaticChecks")->asBool(), true);
    EXPECT_EQ(plist->arrayAt("LSArchitecturePriority")->size(), 2u);
    EXPECT_EQ(plist->find("Built")->asDate(), 1704888000.0);

    auto missing = readPropertyListFile(dir / "Nope.plist");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, PlistError::Kind::notFound);
    auto folder = readPropertyListFile(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, PlistError::Kind::unreadable);
}

TEST(PropertyList, OversizeIsUnreadableAndOtherFormatsAreMalformed) {
    test::TempDir dir;
    std::string big = "<plist><array>";
    big += std::string(8 * 1024 * 1024, ' ');
    big += "</array></plist>";
    auto inMemory = readPropertyList(big);
    ASSERT_FALSE(inMemory);
    EXPECT_EQ(inMemory.error().kind, PlistError::Kind::unreadable);
    auto onDisk = readPropertyListFile(dir.write("Big.plist", big));
    ASSERT_FALSE(onDisk);
    EXPECT_EQ(onDisk.error().kind, PlistError::Kind::unreadable);
    // Just under the cap reads.
    EXPECT_TRUE(readPropertyList("<plist><array>" + std::string(8 * 1024 * 1024 - 40, ' ') + "</array></plist>"));

    for (const std::string& text : {std::string("{ CFBundleVersion = 1; }"), std::string("garbage"),
                                    std::string(""), std::string("bplist00\x01\x02", 10)}) {
        auto result = readPropertyList(text);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error().kind, PlistError::Kind::malformed) << text;
    }
}

// A binary property list of nested one-element arrays, or of arrays that share children.
std::string binaryChain(std::uint32_t objects, std::uint32_t childrenEach) {
    std::string out = "bplist00";
    std::vector<std::uint32_t> offsets;
    auto put32 = [&](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
    };
    for (std::uint32_t i = 0; i < objects; ++i) {
        offsets.push_back(static_cast<std::uint32_t>(out.size()));
        const std::uint32_t children = i + 1 < objects ? childrenEach : 0;
        out.push_back(static_cast<char>(0xA0 | children));
        for (std::uint32_t c = 0; c < children; ++c) put32(i + 1);
    }
    const auto tableOffset = static_cast<std::uint32_t>(out.size());
    for (std::uint32_t offset : offsets) put32(offset);
    out.append(6, '\0');
    out.push_back(4);  // offset size
    out.push_back(4);  // reference size
    auto put64 = [&](std::uint64_t v) {
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
    };
    put64(objects);
    put64(0);
    put64(tableOffset);
    return out;
}

TEST(PropertyList, NestingAndExpansionAreBoundedBeforeParsing) {
    // Depths at which the parsing library itself would exhaust the stack.
    std::string deepXml = "<plist>";
    for (int i = 0; i < 200'000; ++i) deepXml += "<array>";
    for (int i = 0; i < 200'000; ++i) deepXml += "</array>";
    deepXml += "</plist>";
    const std::vector<std::string> refused = {
        deepXml,
        binaryChain(200'000, 1),
        binaryChain(12, 14),  // 14^11 nodes once every shared reference is copied
    };
    for (const auto& bytes : refused) {
        const auto started = std::chrono::steady_clock::now();
        auto result = readPropertyList(bytes);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, PlistError::Kind::limitExceeded) << result.error().description();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));  // refused at the limit, not expanded
    }
    // Within the limits the same shapes read.
    EXPECT_TRUE(readPropertyList(binaryChain(100, 1)));
    EXPECT_TRUE(readPropertyList(binaryChain(4, 14)));
    auto limited = readPropertyList(binaryChain(4, 14), {.maxBytes = 1024, .maxDepth = 10, .maxObjects = 100});
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().kind, PlistError::Kind::limitExceeded);
}

TEST(PropertyList, InputsThatWouldStopTheParsingLibraryAreRefused) {
    struct Case {
        const char* name;
        std::string bytes;
        PlistError::Kind kind;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"NUL in a binary string", test::binaryPlistWithNulInString(), PlistError::Kind::malformed, "NUL"},
        {"NUL code unit in a binary key", test::binaryPlistWithNulInKey(), PlistError::Kind::malformed, "NUL"},
        {"NUL in an XML string", test::xmlPlistWithNulInString(), PlistError::Kind::malformed, "NUL"},
        {"NUL in XML CDATA", test::xmlPlistWithNulInCdata(), PlistError::Kind::malformed, "NUL"},
        {"date too large for 32-bit seconds", test::binaryPlistWithDate(1e300), PlistError::Kind::malformed, "date"},
        {"date not a number", test::binaryPlistWithDate(std::nan("")), PlistError::Kind::malformed, "date"},
        {"date just before the 32-bit range", test::binaryPlistWithDate(-2147483648.0), PlistError::Kind::malformed,
         "date"},
        {"one string referenced past the byte budget", test::binaryPlistSharingOneString(64 * 1024, 600),
         PlistError::Kind::limitExceeded, "expanded"},
    };
    for (const auto& c : cases) {
        auto result = readPropertyList(c.bytes);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind, c.kind) << c.name << ": " << result.error().description();
        EXPECT_NE(result.error().description().find(c.says), std::string::npos) << c.name << ": " << result.error().description();
    }
    // The same shapes within bounds still read.
    auto dated = readPropertyList(test::binaryPlistWithDate(86400.5));
    ASSERT_TRUE(dated) << dated.error().description();
    EXPECT_EQ(dated->find("Released")->asDate(), since1970From2001(86400.5));
    auto shared = readPropertyList(test::binaryPlistSharingOneString(1024, 600));
    ASSERT_TRUE(shared) << shared.error().description();
    EXPECT_EQ(shared->asArray()->size(), 600u);
    auto key = readPropertyList(test::binaryPlist({test::binaryDictionary({{1, 2}}), test::binaryUtf16String(u"N\u00e4me"),
                                                   test::binaryAsciiString("x")}));
    ASSERT_TRUE(key) << key.error().description();
    EXPECT_TRUE(key->find("N\u00e4me"));
}

TEST(PropertyList, SharedReferencesAreRefusedBeforeTheyAreExpanded) {
    // A 1 MiB string referenced 600 times: copied once per reference it would take 600 MiB.
    const std::string bytes = test::binaryPlistSharingOneString(1024 * 1024, 600);
    ASSERT_LT(bytes.size(), std::size_t{8 * 1024 * 1024});
    // The peak is the process's: earlier tests of the same run (or a sanitizer's shadow memory)
    // may have raised it already, so only the growth during the read counts.
    struct rusage before {};
    ASSERT_EQ(::getrusage(RUSAGE_SELF, &before), 0);
    auto result = readPropertyList(bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, PlistError::Kind::limitExceeded) << result.error().description();
    struct rusage after {};
    ASSERT_EQ(::getrusage(RUSAGE_SELF, &after), 0);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 100L * 1024);  // kilobytes
}

TEST(PropertyList, WritingRefusesWhatCannotBeStored) {
    // libplist keeps dates as 32-bit seconds around 2001.
    auto farFuture = writePropertyList(PropertyList::array({PropertyList::date(4'000'000'000.0)}), PlistFormat::xml);
    ASSERT_FALSE(farFuture);
    EXPECT_EQ(farFuture.error().kind, PlistError::Kind::unsupported);
    EXPECT_FALSE(writePropertyList(PropertyList::array({PropertyList::date(std::nan(""))}), PlistFormat::binary));
    // A NUL would silently cut the text short.
    EXPECT_FALSE(writePropertyList(PropertyList::string(std::string("a\0b", 3)), PlistFormat::xml));
}

}  // namespace
}  // namespace tandrel
