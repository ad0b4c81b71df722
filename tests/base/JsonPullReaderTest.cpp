/*
 * Holds the pull reader to the behaviour of parseJson, which serves as the reference for what is
 * valid JSON and what value it yields. Fixed texts and a large mutated corpus go through both, and
 * verdicts are compared first, then the dumped documents. A document from the pull reader counts
 * as accepted only once atEnd() also holds, since reading one value says nothing about text after
 * it. The remaining tests cover the array splitter, the nesting limit and walking containers step
 * by step, including how a reader behaves once it has failed.
 */
#include "base/JsonPullReader.h"

#include <gtest/gtest.h>

#include "support/ByteMutator.h"

#include <string>
#include <string_view>
#include <vector>

namespace tandrel {
namespace {

// The whole text read as one document by the pull reader, or none where it refuses it.
std::optional<nlohmann::json> pulled(std::string_view text, std::size_t maxDepth = kDefaultJsonMaxDepth) {
    // Two ways to refuse end here: no document could be read, or one was read and text remains, as
    // in "[1] [2]". Both must leave an error on the reader. That expectation is not fatal, so the
    // caller still gets its empty result.
    JsonPullReader reader(text, maxDepth);
    auto document = reader.readDocument();
    if (!document || !reader.atEnd()) {
        EXPECT_TRUE(reader.error().has_value()) << text;
        return std::nullopt;
    }
    return document;
}

TEST(JsonPullReader, AcceptsAndReadsExactlyWhatParseJsonDoes) {
    // Raw literals leave \x escapes undecoded, so the raw UTF-8 bytes sit in an ordinary literal
    // spliced between two raw ones. The numbers straddle the 64-bit limits: 18446744073709551615
    // is the largest unsigned value, and 18446744073709551616 is one past it.
    const std::vector<std::string> texts = {
        // accepted
        R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
        " \t\r\n[ 1 , 2 ]\n",
        R"({"k":1,"k":"last wins"})",
        R"(["\u00e9\u65e5\ud83d\ude80","\"\\\/\b\f\n\r\t","Gr)" "\xc3\xbc\xc3\x9f" R"(e"])",
        "[0,-0,1.5,-2.25e-3,1E+2,9223372036854775807,-9223372036854775808,18446744073709551615]",
        "[18446744073709551616,-9223372036854775809,1e308,1e-400]",
        "[]", "{}", "[[]]", R"("")", "0", "true", "null",
        // refused
        "", "[", "[1,]", "[,1]", R"({"a":1,})", R"({,"a":1})", R"({"a" 1})", R"({a:1})", "[01]", "[1.]", "[.5]",
        "[1e]", "[-]", "[+1]", "[1e999]", "[tru]", "[nul]", "[True]", R"(["a)", "[\"tab\there\"]",
        R"(["\x"])", R"(["\u12"])", R"(["\ud83d"])", R"(["\ude80"])", R"(["\ud83dx"])", "[\"\xff\"]",
        "[\"\xc3\"]", "[\"\xed\xa0\x80\"]", "[1] [2]", "[1]x", "{\"a\":1}}", "[NaN]", "['a']",
    };
    for (const std::string& text : texts) {
        const auto expected = parseJson(text);
        const auto got = pulled(text);
        // Fatal because the lines below dereference both results: once this holds, a value in
        // expected means one in got.
        ASSERT_EQ(got.has_value(), expected.has_value()) << text;
        if (!expected) continue;
        EXPECT_EQ(*got, *expected) << text;
        // The same kinds of number, not only equal values.
        EXPECT_EQ(got->dump(), expected->dump()) << text;
    }
}

// The texts the readers meet: the records the caches store, the answers peers send, and the
// edges of the grammar (a byte-order mark, NUL bytes inside and after a value).
std::vector<std::string> seedTexts() {
    using namespace std::string_literals;
    // The s suffix keeps the length of texts holding NUL; as a plain literal, "1\0x" would become
    // just "1". The literal is split before "1]" because a hex escape takes every hex digit that
    // follows, so \xBF1 would be read as one escape.
    return {
        R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
        R"([{"bundleIdentifier":"com.example.app","id":"8B0C8D5E-2F4A-4C55-9D5B-6C0C6F1F6A11","installLocation":"\/Applications\/A.app","lastModified":725000000.5,"version":"1.2.3"}])",
        R"({"authenticationTag":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","payload":{"createdAt":1700000000,"entries":[],"expiresAt":1700086400,"hostArchitecture":"arm64","schemaVersion":1},"payloadSHA256":"00"})",
        R"({"tag_name":"v1.2.3","assets":[{"name":"A.zip","size":1234,"browser_download_url":"https://example.com/A.zip"}],"prerelease":false})",
        "[0,-0,1.5,-2.25e-3,1E+2,9223372036854775807,-9223372036854775808,18446744073709551615,1e308,1e-400]",
        R"(["\u00e9\u65e5\ud83d\ude80","\"\\\/\b\f\n\r\t","\u0000"])",
        "\xEF\xBB\xBF{\"a\":1}",
        "\xEF\xBB\xBF[1,2]",
        " \xEF\xBB\xBF[1]",
        "[\xEF\xBB\xBF" "1]",
        "\xEF\xBB\xBF",
        "\xEF\xBB[1]",
        "1\0x"s,
        "{\"a\":1}\0{\"b\":2}"s,
        "[1]\0"s,
        "\0[1]"s,
        "[\"a\0b\"]"s,
        "{\"a\0\":1}"s,
        "[]", "{}", "0", "true", "null", R"("")", " \t\r\n[ 1 , 2 ]\n", R"({"k":1,"k":2})",
    };
}

// parseJson and the pull reader accept exactly the same texts: the seeds and, for each, mutated
// variants as a fuzzer makes them. Where both accept, they read the same document; and an array
// read element by element (the caches' way) is accepted exactly when it is read whole.
TEST(JsonPullReader, ParseJsonAndThePullReaderAcceptTheSameTexts) {
    std::vector<std::string> corpus = seedTexts();
    // Taken before the corpus grows, so the loop below ends and mutates only the original seeds,
    // never a mutated text. 26 seeds with 2000 variants each give 52026 texts.
    const std::size_t seeds = corpus.size();
    for (std::size_t i = 0; i < seeds; ++i) {
        // The number depends only on the index, so each seed has its own and it is the same on
        // every run.
        test::ByteMutator mutator(static_cast<std::uint32_t>(1000 + i));
        for (int round = 0; round < 2000; ++round) corpus.push_back(mutator.mutate(corpus[i]));
    }
    std::size_t disagreements = 0;
    std::size_t accepted = 0;
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        const std::string& text = corpus[i];
        const auto whole = parseJson(text);
        JsonPullReader reader(text);
        auto pulledDocument = reader.readDocument();
        const bool pulledWhole = pulledDocument && reader.atEnd();
        if (whole.has_value() != pulledWhole) {
            // Every disagreement is counted, but only the first five are printed; the total is
            // checked after the loop.
            if (++disagreements <= 5)
                ADD_FAILURE() << "text " << i << " accepted by " << (whole ? "parseJson" : "the pull reader")
                              << " only: " << ::testing::PrintToString(text);
            continue;
        }
        if (!whole) continue;
        ++accepted;
        EXPECT_EQ(pulledDocument->dump(), whole->dump()) << ::testing::PrintToString(text);
        if (!whole->is_array()) continue;
        // next() returns false both at the end of the array and on a refusal, so refused() has to
        // be asked afterwards. The loop also stops at the first element that does not read.
        JsonArrayElementSplitter splitter(text);
        std::string_view element;
        bool elementsRead = true;
        while (elementsRead && splitter.next(element)) {
            // One level less, because the enclosing array already uses one of the levels allowed
            // to the whole text.
            JsonPullReader elementReader(element, kDefaultJsonMaxDepth - 1);
            elementsRead = elementReader.readDocument().has_value() && elementReader.atEnd();
        }
        EXPECT_TRUE(elementsRead && !splitter.refused()) << ::testing::PrintToString(text);
    }
    EXPECT_EQ(disagreements, 0u) << "of " << corpus.size() << " texts";
    // Guards against a run that agrees only by refusing nearly everything: with 26 seeds, at least
    // 14 texts must be accepted.
    EXPECT_GT(accepted, seeds / 2);
}

// Arrays whose elements each read on their own but which are no array as a whole: the element
// splitter refuses them by their shape, as the whole reader does.
TEST(JsonPullReader, TheElementSplitterRefusesWhatTheWholeReaderRefuses) {
    using namespace std::string_literals;
    for (const std::string& text : {"[1,]"s, "[,1]"s, "[1 2]"s, "[1]x"s, "[\xEF\xBB\xBF" "1]"s, "[1"s, "x[1]"s}) {
        ASSERT_FALSE(parseJson(text).has_value()) << ::testing::PrintToString(text);
        JsonArrayElementSplitter splitter(text);
        std::vector<std::string_view> run;
        bool shaped = true;
        // The run starts empty, so the condition can only be tested after a call. An empty run
        // with shaped still true means the array ended properly; shaped turning false means it was
        // refused, which is the outcome expected here.
        do {
            shaped = splitter.nextRun(run, 2);
        } while (shaped && !run.empty());
        EXPECT_FALSE(shaped) << ::testing::PrintToString(text);
    }
}

TEST(JsonPullReader, NestingPastTheLimitIsRefused) {
    const std::string within = std::string(4, '[') + std::string(4, ']');
    const std::string deeper = std::string(5, '[') + std::string(5, ']');
    EXPECT_TRUE(pulled(within, 4).has_value());
    // Read directly instead of through pulled(), because the message has to be taken from the
    // reader itself.
    JsonPullReader reader(deeper, 4);
    EXPECT_FALSE(reader.readDocument().has_value());
    EXPECT_EQ(reader.error()->message, "The JSON text is nested deeper than 4 levels.");
    // The default limit is parseJson's.
    const std::string deep = std::string(kDefaultJsonMaxDepth + 1, '[') + std::string(kDefaultJsonMaxDepth + 1, ']');
    EXPECT_FALSE(parseJson(deep).has_value());
    EXPECT_FALSE(pulled(deep).has_value());
}

TEST(JsonPullReader, WalksContainersMemberByMemberAndStopsAtTheFirstFault) {
    JsonPullReader reader(R"({"skip":{"x":[1,{"y":"z"}]},"list":[{"n":1},{"n":2}],"tail":"t"})");
    std::vector<std::string> seen;
    std::string_view key;
    ASSERT_TRUE(reader.beginObject());
    // After nextMember the reader stands at that member's value, so each branch must consume
    // exactly one value before the next call. Running nextElement until it returns false also
    // finishes the inner array, which lets the walk go on to "tail".
    while (reader.nextMember(key)) {
        seen.emplace_back(key);
        if (key == "list") {
            ASSERT_TRUE(reader.beginArray());
            while (reader.nextElement()) seen.push_back(reader.readDocument().value_or(nullptr).dump());
        } else if (key == "tail") {
            std::string text;
            ASSERT_TRUE(reader.readString(text));
            seen.push_back(text);
        } else {
            ASSERT_TRUE(reader.skipValue());
        }
    }
    EXPECT_TRUE(reader.atEnd());
    EXPECT_EQ(seen, (std::vector<std::string>{"skip", "list", R"({"n":1})", R"({"n":2})", "tail", "t"}));

    JsonPullReader broken(R"([{"n":1},{"n":2)");
    ASSERT_TRUE(broken.beginArray());
    std::size_t read = 0;
    // The second object is cut off after its 2, so nextElement announces it but readDocument
    // yields nothing, leaving read at 1. The failure persists: later nextElement calls return
    // false, which is what ends this loop.
    while (broken.nextElement())
        if (broken.readDocument()) ++read;
    EXPECT_EQ(read, 1u);
    EXPECT_TRUE(broken.failed());
    EXPECT_FALSE(broken.nextElement());
    EXPECT_FALSE(broken.atEnd());
}

}  // namespace
}  // namespace tandrel
