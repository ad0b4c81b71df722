#include "base/Regex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/GeneratedTexts.h"
#include "support/LogRecorder.h"

namespace tandrel {
namespace {

TEST(Regex, CapturesReportByteOffsetsInUtf8AndAbsentGroups) {
    const Regex pattern = Regex::fromLiteral(R"((\d+)\.(\d+)(?:-(\w+))?)");
    // "é" and "→" are multi-byte: offsets must be bytes, not UTF-16 units.
    const std::string text = "é → 12.34 then 5.6-rc";
    auto first = pattern.firstMatch(text);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text(), "12.34");
    EXPECT_EQ(text.substr(first->begin, first->end - first->begin), "12.34");
    EXPECT_EQ(first->begin, text.find("12.34"));
    ASSERT_EQ(first->groups.size(), 4u);
    EXPECT_EQ(first->group(1), "12");
    EXPECT_FALSE(first->groups[3].has_value());  // did not take part

    auto second = pattern.firstMatch(text, first->end);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->group(3), "rc");

    auto all = pattern.allMatches(text);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].text(), "5.6-rc");
    // \d matches non-ASCII decimal digits as well.
    EXPECT_TRUE(Regex::fromLiteral(R"(^\d+$)").matchesWhole("١٢٣"));
}

TEST(Regex, FlagsInlineAndAsOptions) {
    EXPECT_TRUE(Regex::fromLiteral("(?i)beta").find("Version BETA 2"));
    EXPECT_FALSE(Regex::fromLiteral("beta").find("Version BETA 2"));
    EXPECT_TRUE(Regex::fromLiteral("beta", {.caseInsensitive = true}).find("BETA"));

    const std::string lines = "first\nbrew upgrade\nlast";
    EXPECT_FALSE(Regex::fromLiteral("^brew.*$").find(lines));
    EXPECT_TRUE(Regex::fromLiteral("(?m)^brew.*$").find(lines));
    EXPECT_TRUE(Regex::fromLiteral("^brew.*$", {.multiline = true}).find(lines));
    // (?im) with \s spanning a line break: a line holding only "$" takes the next line with it.
    const Regex prompt = Regex::fromLiteral(R"((?im)^\s*\$\s*(.*)$)");
    auto match = prompt.firstMatch("text\n$\nbrew install x\n");
    ASSERT_TRUE(match);
    EXPECT_EQ(match->group(1), "brew install x");

    EXPECT_FALSE(Regex::fromLiteral("a.b").find("a\nb"));
    EXPECT_TRUE(Regex::fromLiteral("a.b", {.dotAll = true}).find("a\nb"));
}

TEST(Regex, MatchesWholeRequiresTheEntireText) {
    const Regex version = Regex::fromLiteral(R"(\d+(\.\d+)*)");
    EXPECT_TRUE(version.matchesWhole("1.2.3"));
    EXPECT_FALSE(version.matchesWhole("1.2.3 beta"));
    EXPECT_TRUE(version.find("1.2.3 beta"));
}

TEST(Regex, ReplaceAllWithDollarGroups) {
    const Regex token = Regex::fromLiteral(R"((?i)(bearer)\s+[A-Za-z0-9._-]+)");
    EXPECT_EQ(token.replaceAll("Authorization: Bearer abc.def and bearer xyz", "$1 <redacted>"),
              "Authorization: Bearer <redacted> and bearer <redacted>");
    // Untouched multi-byte text survives, and a backslash makes "$" literal.
    EXPECT_EQ(Regex::fromLiteral("cost").replaceAll("naïve cost → ok", "\\$5"), "naïve $5 → ok");
    EXPECT_EQ(Regex::fromLiteral("x").replaceAll("no match here", "y"), "no match here");

    // A group the pattern does not have is an error, reported by tryReplaceAll; replaceAll keeps the text.
    auto bad = Regex::fromLiteral("(a)").tryReplaceAll("a", "$7");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, RegexError::Kind::invalidReplacement);
    EXPECT_EQ(Regex::fromLiteral("(a)").replaceAll("a", "$7"), "a");
}

TEST(Regex, LineBreaksCharacterEscapesAndReplacementSyntax) {
    // Any line break ends a line: "." stops at CR, NEL and U+2028; "$" matches before CRLF.
    EXPECT_EQ(Regex::fromLiteral(".+").allMatches("a\rb\xC2\x85" "c\xE2\x80\xA8" "d").size(), 4u);
    EXPECT_TRUE(Regex::fromLiteral("(?m)^b$").find("a\r\nb\r\nc"));
    // ... but never between the CR and the LF of a CRLF.
    EXPECT_EQ(Regex::fromLiteral(R"((?m)^\s*x\s*$\n?)").replaceAll("x\r\r\n#", ""), "\r\n#");
    EXPECT_EQ(Regex::fromLiteral(R"(\Z)").replaceAll("a\r\n", "E"), "aE\r\nE");
    // \x{h...}, \uhhhh and \Uhhhhhhhh name a character, inside a class too; quoted text stays literal.
    for (const char* pattern : {R"(\x{2026})", R"([\x{2026}])", R"(\u2026)", R"(\U00002026)"})
        EXPECT_TRUE(Regex::fromLiteral(pattern).matchesWhole("\xE2\x80\xA6")) << pattern;
    EXPECT_FALSE(Regex::fromLiteral(R"([^\x{2026}])").find("\xE2\x80\xA6"));
    EXPECT_TRUE(Regex::fromLiteral(R"(\Q\u2026\E)").matchesWhole(R"(\u2026)"));

    // "$n" takes as many digits as still name a group; "${name}"; "\uhhhh" in the replacement.
    const Regex pair = Regex::fromLiteral("(?<key>a)(b)?");
    EXPECT_EQ(pair.replaceAll("ab a", "[$12|$2|${key}|\\u0041]"), "[a2|b|a|A] [a2||a|A]");
    EXPECT_FALSE(pair.tryReplaceAll("a", "cost $"));
    EXPECT_FALSE(pair.tryReplaceAll("a", "${missing}"));
    // Empty matches advance one character, never splitting one.
    EXPECT_EQ(Regex::fromLiteral("x*").replaceAll("\xC3\xA9xx", "-"), "-\xC3\xA9--");
}

// Outside text may hold invalid UTF-8: it is searched as U+FFFD, positions stay the caller's bytes.
TEST(Regex, InvalidUtf8ReadsAsReplacementCharacter) {
    const std::string text = "a\xFF\xE2\x80 b\xC3\xA9";
    const auto match = Regex::fromLiteral(R"(\s(\w+))").firstMatch(text);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->begin, 4u);
    EXPECT_EQ(match->group(1), "b\xC3\xA9");
    EXPECT_EQ(Regex::fromLiteral("[^a ]").allMatches(text).size(), 4u);  // two U+FFFD, "b", "é"
    EXPECT_EQ(Regex::fromLiteral("b").replaceAll(text, "c"), "a\uFFFD\uFFFD c\xC3\xA9");
}

TEST(Regex, CompileReportsBadPatterns) {
    auto bad = Regex::compile("(unclosed");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, RegexError::Kind::invalidPattern);
    EXPECT_NE(bad.error().description().find("not a valid regular expression"), std::string::npos);
    EXPECT_DEATH((void)Regex::fromLiteral("[z-a]"), "does not compile");
}

TEST(Regex, TimeLimitTurnsRunawaySearchIntoNoMatch) {
    // Catastrophic backtracking over outside text.
    const Regex runaway = Regex::fromLiteral("^(a+)+$", {.timeLimit = std::chrono::milliseconds(50)});
    const std::string text = std::string(40, 'a') + "!";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(runaway.find(text));
    auto all = runaway.tryAllMatches(text);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().kind, RegexError::Kind::timedOut);
    EXPECT_EQ(runaway.replaceAll(text, "x"), text);
    // Generous bound: three searches of about 50 ms each.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    // The limit does not get in the way of ordinary matching.
    EXPECT_TRUE(runaway.matchesWhole("aaaa"));
}

TEST(Regex, WorkLimitStopsARunawaySearchTheSameWayEveryTime) {
    const Regex runaway = Regex::fromLiteral("^(a+)+$", {.workLimit = 20});
    const std::string text = std::string(40, 'a') + "!";
    for (int run = 0; run < 2; ++run) {
        auto found = runaway.tryFind(text);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().kind, RegexError::Kind::timedOut);
    }
    EXPECT_EQ(runaway.tryFind("aaaa"), true);
    EXPECT_EQ(runaway.tryFind("aab"), false);
}

// Every search under a shared budget is charged, however soon it ends: searches that each stay
// within one unit of work still run the budget out, so a caller's total work has a bound.
TEST(Regex, ASharedBudgetIsChargedForEverySearch) {
    // The longest run of "a" (before a "!" that makes the search try every way of splitting it)
    // whose search still ends within one unit.
    const Regex backtracking = Regex::fromLiteral("^(a|aa)+x$", {.workLimit = 1});
    std::string run = "a";
    while (run.size() < 60 && backtracking.tryFind(run + "a!x")) run += "a";
    const std::string withinOneUnit = run + "!x";
    ASSERT_TRUE(backtracking.tryFind(withinOneUnit));
    ASSERT_GT(run.size(), 10u);
    ASSERT_LT(run.size(), 60u);

    struct Case {
        const char* name;
        const char* pattern;
        std::string text;
        std::int32_t budgetUnits;
        int fewest;  // searches that end before the budget runs out
        int most;
    };
    const Case cases[] = {
        // A hundredth of a unit each, the least a search is charged.
        {"the shortest searches", "^b", "a", 1, 90, 100},
        {"searches that each end within one unit", "^(a|aa)+x$", withinOneUnit, 10, 1, 60},
        {"one runaway search takes the whole budget", "^(a|aa)+x$", std::string(60, 'a') + "!x", 10, 0, 0},
    };
    for (const auto& c : cases) {
        const Regex pattern = Regex::fromLiteral(c.pattern, {.workLimit = 200});
        RegexWorkBudget budget(c.budgetUnits);
        int ended = 0;
        for (; ended < 1000; ++ended) {
            const auto found = pattern.tryFind(c.text, budget);
            if (!found) {
                EXPECT_EQ(found.error().kind, RegexError::Kind::timedOut) << c.name;
                break;
            }
            EXPECT_FALSE(*found) << c.name;
        }
        EXPECT_GE(ended, c.fewest) << c.name;
        EXPECT_LE(ended, c.most) << c.name;
        EXPECT_EQ(budget.remaining(), 0) << c.name;
    }
}

// No pattern runs without a limit: with no option set, a runaway search over outside text stops at
// the default work limit, in every kind of call, and only the first stop of the pattern is logged.
TEST(Regex, EverySearchHasALimitByDefaultAndTheFirstStopIsLogged) {
    const Regex runaway = Regex::fromLiteral("^(a+)+$");
    const std::string text = std::string(40, 'a') + "!";
    test::LogRecorder log;
    const auto found = runaway.tryFind(text);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, RegexError::Kind::timedOut);
    EXPECT_FALSE(runaway.find(text));
    EXPECT_FALSE(runaway.matchesWhole(text));
    EXPECT_FALSE(runaway.firstMatch(text));
    EXPECT_TRUE(runaway.allMatches(text).empty());
    EXPECT_EQ(runaway.replaceAll(text, "x"), text);
    const auto lines = log.messages("Regex");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("41 bytes reached its limit"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("^(a+)+$"), std::string::npos) << lines[0];
    EXPECT_TRUE(runaway.matchesWhole("aaaa"));

    // The default grows with the text, so a linear pattern over a large text is never cut short.
    EXPECT_LT(defaultRegexWorkLimit(0), defaultRegexWorkLimit(8 << 20));
    const Regex spaces = Regex::fromLiteral(R"(\s+)");
    std::string large;
    for (int i = 0; i < (1 << 20); ++i) large += "ab  ";
    const auto replaced = spaces.tryReplaceAll(large, " ");
    ASSERT_TRUE(replaced) << replaced.error().description();
    EXPECT_EQ(replaced->size(), large.size() * 3 / 4);
    EXPECT_EQ(log.messages("Regex").size(), 1u);
}

TEST(Regex, OnePatternSharedBetweenThreads) {
    static const Regex pattern = Regex::fromLiteral(R"((\w+)@(\w+)\.com)");
    std::vector<std::thread> threads;
    std::vector<int> found(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const std::string text = "user" + std::to_string(t) + "@example.com";
            for (int i = 0; i < 500; ++i) {
                auto match = pattern.firstMatch(text);
                if (match && match->group(1) == "user" + std::to_string(t)) ++found[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int count : found) EXPECT_EQ(count, 500);
}

// The tag search gives what allMatches gives, for every pattern shape the readers of pages use,
// on generated texts of tags cut short, nested, unclosed and closed by the wrong name.
TEST(Regex, TagMatchesGiveWhatAllMatchesGive) {
    const struct {
        Regex pattern;
        TagSearch search;
    } cases[] = {
        {Regex::fromLiteral(R"(<a\b[^>]*href\s*=\s*['"]([^'"]+)['"][^>]*>(.*?)</a>)",
                            {.caseInsensitive = true, .dotAll = true}),
         {.names = {"a"}, .wordBoundary = true, .closings = {"</a>"}}},
        {Regex::fromLiteral(R"(<a\b[^>]*?\bhref\s*=\s*["']([^"']+)["'])", {.caseInsensitive = true}),
         {.names = {"a"}, .wordBoundary = true}},
        {Regex::fromLiteral(R"(<a[^>]+class=['"][^'"]*result__a[^'"]*['"][^>]+href=['"]([^'"]+)['"])",
                            {.caseInsensitive = true}),
         {.names = {"a"}}},
        {Regex::fromLiteral("<link[^>]+>", {.caseInsensitive = true}), {.names = {"link"}}},
        {Regex::fromLiteral("<h[1-6][^>]*>(.*?)</h[1-6]>", {.caseInsensitive = true, .dotAll = true}),
         {.names = {"h1", "h2"}, .closings = {"</h1>", "</h2>"}}},
        {Regex::fromLiteral("(<(?:div|p|b)[^>]*>)(.*?)(</(?:div|p|b)>)", {.caseInsensitive = true, .dotAll = true}),
         {.names = {"div", "p", "b"}, .closings = {"</div>", "</p>", "</b>"}}},
        {Regex::fromLiteral(R"((?is)<(script|style)[^>]*>.*?</\1>)"),
         {.names = {"script", "style"}, .closings = {"</script>", "</style>"}, .closingPerName = true}},
        {Regex::fromLiteral(R"((?is)<(script|style)\b[^>]*>.*)"), {.names = {"script", "style"}, .wordBoundary = true}},
        {Regex::fromLiteral(R"((?is)<p[^>]*>)"), {.names = {"p"}}},
    };
    const std::vector<std::string> pieces = {
        "<a", "<A", "<abbr", " href=\"x\"", " HREF='y'", " class=\"result__a\"", " href=\"", ">", "</a>", "</A>",
        "<link", "<h1", "<H2", "</h1>", "</h2>", "<div", "<p", "<pre", "<b", "</div>", "</p>", "</b>", "<script",
        "<style", "<scripts", "</script>", "</style>", "'", "\"", "x", " ", "\n", "\xC3\xA9", "<a\xC3\xA9", "<"};
    const auto spans = [](const std::vector<RegexMatch>& matches) {
        std::vector<std::vector<std::optional<std::pair<std::size_t, std::size_t>>>> out;
        for (const RegexMatch& match : matches) out.push_back(match.groupRanges);
        return out;
    };
    std::size_t matched = 0;
    test::forEachGeneratedText(pieces, 16, [&](const std::string& text) {
        for (const auto& c : cases) {
            matched += c.pattern.allMatches(text).size();
            EXPECT_EQ(spans(c.pattern.tagMatches(text, c.search)), spans(c.pattern.allMatches(text)))
                << c.pattern.pattern() << "\n" << testing::PrintToString(text);
        }
    });
    EXPECT_GT(matched, 10000u);  // the texts do hold matches
}

}  // namespace
}  // namespace tandrel
