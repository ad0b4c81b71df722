/*
 * Runs the text redaction against tables of input and exact output, which also pins down how far
 * each match reaches and what is left around it. redactSensitiveText hides secrets, web addresses
 * and command lines; redactCredentials leaves the command lines readable. redactWithRules takes
 * its rules from the caller and applies them in order, which lets a test feed it broken ones.
 */
#include "model/SensitiveTextRedaction.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tandrel {
namespace {

struct Case {
    const char* why;
    const char* input;
    const char* expected;
};

TEST(SensitiveTextRedaction, RulesInOrder) {
    // The rows mark where a match ends. A token value stops at &, ; or a space, a Basic header
    // value at a comma, an unquoted shell payload at the end of its line and a quoted one at its
    // closing quote. Blank lines before a tool command belong to the match, so the three line
    // breaks after done shrink to one. A dollar prompt reaches over a line break to the text after
    // it.
    const Case cases[] = {
        {"empty text", "", ""},
        {"no match", "Checked 12 apps in 3.2 s", "Checked 12 apps in 3.2 s"},
        // 1: web addresses
        {"address", "GET https://u:p@h.example/x?token=1 done", "GET [redacted URL] done"},
        {"double-quoted address", R"(open "https://a.example/b" now)", R"(open "[redacted URL]" now)"},
        {"single-quoted address", "open 'http://a.example/b' now", "open '[redacted URL]' now"},
        {"other schemes stay", "ftp://a.example/b file:///etc/hosts", "ftp://a.example/b file:///etc/hosts"},
        // 2: authorization header with bearer or basic
        {"bearer header", "Authorization: Bearer abc.def", "Authorization: Bearer <redacted>"},
        {"basic header ends at comma", "authorization:  Basic dXNlcjpw, next", "authorization:  Basic <redacted>, next"},
        // 3: bare bearer and basic tokens, prose included
        {"bare bearer", "sent Bearer    tok.en_1 ok", "sent Bearer <redacted> ok"},
        {"prose", "basic setup", "basic <redacted>"},
        // 4: secret key-value pairs
        {"equals", "token=abc123 next", "token=<redacted> next"},
        {"colon", "token: abc", "token: <redacted>"},
        {"plural key", "tokens=abc", "tokens=abc"},
        {"query pairs", "a=1&password=hunter2&b=2", "a=1&password=<redacted>&b=2"},
        {"signature", "X-Amz-Signature=f00d;", "X-Amz-Signature=<redacted>;"},
        // 5: secret options
        {"option with space", "--password hunter2 --verbose", "--password <redacted> --verbose"},
        {"option with equals", "--client-secret=s3 x", "--client-secret=<redacted> x"},
        // 6: prompts and labels
        {"label", "running command: brew upgrade foo", "running command: [command redacted]"},
        {"lone dollar", "$", "$[command redacted]"},
        {"dollar swallows the next line", "$\nsecret line", "$\n[command redacted]"},
        {"prompt before tool rule", "$ brew upgrade x", "$ [command redacted]"},
        // 7: tool command lines
        {"indented brew", "  brew upgrade --cask foo", "[command redacted]"},
        {"blank lines swallowed", "done\n\n\n  brew install x\nafter", "done\n[command redacted]\nafter"},
        {"installer option", "installer -pkg a.pkg -target /", "[command redacted]"},
        {"installer prose", "installer will run", "installer will run"},
        {"system tool path", "/usr/bin/codesign --verify x", "[command redacted]"},
        // 8: administrator command lines
        {"sudo -S", "echo x | sudo -S rm y", "[administrator command redacted]"},
        {"askpass any case", "export sudo_askpass=/x\nnext", "[administrator command redacted]\nnext"},
        {"osascript", "ran osascript -e 'do shell script'", "[administrator command redacted]"},
        // 9: shell payloads
        {"quoted payload", "/bin/bash -c 'rm -rf /tmp/x' and more", "/bin/shell -c [command redacted] and more"},
        {"unquoted payload", "/bin/zsh -c echo hi there\nnext", "/bin/shell -c [command redacted]\nnext"},
        // Several rules over several lines; the trailing newline stays.
        {"mixed", "GET https://u:p@h.example/x?token=1 done\nAuthorization: Bearer abc.def\n  brew upgrade --cask foo\n",
         "GET [redacted URL] done\nAuthorization: Bearer <redacted>\n[command redacted]\n"},
    };
    // Rows whose two texts are equal guard against redacting too much: tokens= is no secret key,
    // and installer without an option is prose. The words "basic setup", by contrast, do lose the
    // second one.
    for (const auto& c : cases) {
        EXPECT_EQ(redactSensitiveText(c.input), c.expected) << c.why;
    }
}

TEST(SensitiveTextRedaction, FormsTheNineRulesMiss) {
    // A JSON value runs to its closing quote, passing over the escaped quote in a\"b, or to the
    // end of the text when it is never closed. An authorization header without Bearer or Basic
    // loses the rest of its line, as a cookie header does.
    const Case cases[] = {
        {"JSON-quoted secret", R"({"token": "abc", "name": "x"})", R"({"token": "<redacted>", "name": "x"})"},
        {"JSON camel case with escapes", R"({"accessToken":"a\"b","id":1})", R"({"accessToken":"<redacted>","id":1})"},
        {"JSON header value", R"({"Authorization": "token ghp_1"})", R"({"Authorization": "<redacted>"})"},
        {"unterminated JSON value", "{\"password\": \"hunter2 and more", "{\"password\": \"<redacted>"},
        {"authorization token scheme", "Authorization: token ghp_abc123", "Authorization: <redacted>"},
        {"authorization without scheme", "authorization: ghp_abc123 more", "authorization: <redacted>"},
        {"proxy digest", R"(Proxy-Authorization: Digest username="a", response="b")", "Proxy-Authorization: <redacted>"},
        {"cookie", "Cookie: session=abc; id=2\nnext", "Cookie: <redacted>\nnext"},
        {"set-cookie", "Set-Cookie: sid=xyz; Path=/", "Set-Cookie: <redacted>"},
        {"underscore option", "--api_key sekrit --other", "--api_key <redacted> --other"},
        {"underscore token option", "--access_token x", "--access_token <redacted>"},
        {"JSON non-secret key stays", R"({"tokenCount": "3"})", R"({"tokenCount": "3"})"},
        {"cookies prose stays", "cookies: none stored", "cookies: none stored"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redactSensitiveText(c.input), c.expected) << c.why;
        EXPECT_EQ(redactCredentials(c.input), c.expected) << c.why;
    }
    // Redacting twice changes nothing more.
    for (const auto& c : cases) {
        // The marker now sits where the secret was, so a rule that matches it must put the same
        // marker back.
        EXPECT_EQ(redactSensitiveText(c.expected), c.expected) << c.why;
    }
}

TEST(SensitiveTextRedaction, CredentialsOnlyLeaveCommandLines) {
    // Only the value after token= goes. redactSensitiveText would replace this whole brew line,
    // and in the next check it would hide everything after the dollar prompt.
    EXPECT_EQ(redactCredentials("  brew upgrade --cask foo token=abc"), "  brew upgrade --cask foo token=<redacted>");
    EXPECT_EQ(redactCredentials("$ see https://x.test/y"), "$ see [redacted URL]");
}

TEST(SensitiveTextRedaction, FailsClosedOnAPatternThatDoesNotCompile) {
    // The first rule turns "a secret" into "b secret". The second pattern has an open group and
    // cannot compile, so the whole text becomes <redacted>. The third still runs and changes < to
    // [.
    const RedactionRule broken[] = {{"a", "b"}, {"(", "x"}, {"<", "["}};
    // The whole text goes, and the rules after the broken one run on "<redacted>".
    EXPECT_EQ(redactWithRules("a secret", broken), "[redacted>");
    const RedactionRule onlyBroken[] = {{"(?i)(unclosed", "$1"}};
    EXPECT_EQ(redactWithRules("token=abc", onlyBroken), "<redacted>");
    // This pattern compiles but has a single group, so $9 refers to nothing. That counts as a
    // failure too, and the input must not come back.
    const RedactionRule badTemplate[] = {{"(a)", "$9"}};
    EXPECT_EQ(redactWithRules("a", badTemplate), "<redacted>");
}

TEST(SensitiveTextRedaction, SafeFromManyThreads) {
    std::vector<std::thread> threads;
    std::vector<std::string> results(8);
    for (std::size_t i = 0; i < results.size(); ++i) {
        // i is captured by value because the loop changes it while threads run. results has its
        // full size before the first thread starts and each thread writes only its own element, so
        // no lock is needed; the joins come before the reading.
        threads.emplace_back([&, i] {
            for (int n = 0; n < 200; ++n) results[i] = redactSensitiveText("token=abc https://x.test/?q=1");
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, "token=<redacted> [redacted URL]");
}

}  // namespace
}  // namespace tandrel
