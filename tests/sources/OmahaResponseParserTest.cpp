/*
 * Feeds small XML documents to OmahaResponseParser and checks which value it keeps when an element
 * occurs several times, lacks an attribute or holds a malformed number. The parser is both the
 * handler given to parseXml and the holder of the results, so the tests read its fields once
 * parsing has ended. The rule differs by field: some keep the first match, others the last.
 */
#include "sources/OmahaResponseParser.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace tandrel {
namespace {

// Uses EXPECT because the fatal ASSERT macros need a function returning void; after a failed parse
// the caller still gets the parser, with the document in the failure message.
OmahaResponseParser parse(const std::string& document) {
    OmahaResponseParser parser;
    EXPECT_TRUE(parseXml(document, parser)) << document;
    return parser;
}

TEST(OmahaResponseParserTest, CodebasePrefersFirstHttps) {
    const std::pair<std::string, std::string> rows[] = {
        {"<url codebase='http://a/'/><url codebase='https://b/'/><url codebase='https://c/'/>", "https://b/"},
        {"<url codebase='https://a/'/><url codebase='https://b/'/>", "https://a/"},
        {"<url codebase='http://a/'/><url codebase='http://b/'/>", "http://a/"},
        {"<url/><url other='x'/><url codebase='http://a/'/>", "http://a/"},
        {"<url codebase='HTTPS://a/'/><url codebase='https://b/'/>", "https://b/"},
    };
    for (const auto& [urls, expected] : rows)
        EXPECT_EQ(parse("<response><urls>" + urls + "</urls></response>").codebaseURL, expected) << urls;
    EXPECT_FALSE(parse("<response><url/></response>").codebaseURL.has_value());
    EXPECT_EQ(OmahaResponseParser::read("<r><url codebase='https://a/'/></r>", 1024)->codebaseURL, "https://a/");
    // The root is never closed, so read returns nothing even though a usable url element came
    // before the error.
    EXPECT_FALSE(OmahaResponseParser::read("<r><url codebase='https://a/'/>", 1024));
}

TEST(OmahaResponseParserTest, PackageSizeIsStrictDecimal) {
    // The whole text must be one decimal number with at most one sign, within the signed 64-bit
    // range: 9223372036854775807 is kept, while one more gives no value.
    const std::pair<std::string, std::optional<std::int64_t>> rows[] = {
        {"12345", 12345},
        {"+7", 7},
        {"-5", -5},
        {"9223372036854775807", 9223372036854775807},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"1e3", std::nullopt},
        {"1 2", std::nullopt},
        {"0x10", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"+-1", std::nullopt},
    };
    for (const auto& [size, expected] : rows)
        EXPECT_EQ(parse("<package name='a' size='" + size + "'/>").packageSize, expected) << size;
}

TEST(OmahaResponseParserTest, LastStatusAndManifestFirstNamedPackage) {
    const auto parser = parse(
        "<response>"
        "<app><updatecheck status='ok'><manifest version='1.0'><packages>"
        "<package hash_sha256='x' size='1'/><package name='first' hash_sha256='h1' size='10'/>"
        "<package name='second' hash_sha256='h2' size='20'/></packages></manifest></updatecheck></app>"
        "<app><updatecheck status='noupdate'/><manifest version='2.0'/><UPDATECHECK status='ok'/></app>"
        "</response>");
    // The last updatecheck wins, and the upper-case UPDATECHECK after it is ignored because XML
    // names are case-sensitive.
    EXPECT_EQ(parser.updateStatus, "noupdate");
    EXPECT_EQ(parser.manifestVersion, "2.0");
    // The first package with a name settles all three package fields, so neither the unnamed one
    // before it nor "second" shows through.
    EXPECT_EQ(parser.packageName, "first");
    EXPECT_EQ(parser.packageSHA256, "h1");
    EXPECT_EQ(parser.packageSize, 10);

    // A later updatecheck without a status clears the earlier value instead of leaving "ok" in
    // place.
    const auto cleared = parse("<r><updatecheck status='ok'/><updatecheck/></r>");
    EXPECT_FALSE(cleared.updateStatus.has_value());

    // With no named package the fields follow the last one: size 2, and no hash, although the
    // first package had one.
    const auto unnamed = parse("<r><package hash_sha256='a' size='1'/><package size='2'/></r>");
    EXPECT_FALSE(unnamed.packageName.has_value());
    EXPECT_FALSE(unnamed.packageSHA256.has_value());
    EXPECT_EQ(unnamed.packageSize, 2);
}

}  // namespace
}  // namespace tandrel
