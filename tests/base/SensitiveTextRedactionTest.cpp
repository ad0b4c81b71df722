#include "base/SensitiveTextRedaction.h"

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
        {"prose stays", "basic setup", "basic setup"},
        {"basic credential", "used basic dXNlcjpwYXNzd29yZA== then", "used basic <redacted> then"},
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
        {"quoted and escaped arguments", "ditto -x -k \"My App (1).zip\" /tmp/x\nhdiutil attach My\\ Disk\\ \\(2\\).dmg",
         "[command redacted]\n[command redacted]"},
        {"options with values", "sudo -u root launchctl print system/com.x --x=a:b 'y, z'", "[command redacted]"},
        // An application's name and a sentence about a tool are not command lines.
        {"application name", "Brew Timer", "Brew Timer"},
        {"name starting a message", "Ditto Clipboard was restored to 2.1.\nSudo Helper", "Ditto Clipboard was restored to 2.1.\nSudo Helper"},
        {"mas failure", "mas upgrade failed (exit 1): Error: not signed in", "mas upgrade failed (exit 1): Error: not signed in"},
        {"mas output", "mas upgrade output: ==> Upgrading Editor", "mas upgrade output: ==> Upgrading Editor"},
        {"mas fallback", "mas could not update Editor, trying CommerceKit\u2026", "mas could not update Editor, trying CommerceKit\u2026"},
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
    for (const auto& c : cases) {
        EXPECT_EQ(redactSensitiveText(c.input), c.expected) << c.why;
    }
}

TEST(SensitiveTextRedaction, FormsTheNineRulesMiss) {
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
        EXPECT_EQ(redactSensitiveText(c.expected), c.expected) << c.why;
    }
}

// Text that carries no secret and stays character for character, whatever the rules.
const Case kBenignTexts[] = {
    {"version", "Updated Foo from 1.2.3 (build 456) to 2.0b1", "Updated Foo from 1.2.3 (build 456) to 2.0b1"},
    {"path", "/Applications/Foo.app/Contents/Info.plist", "/Applications/Foo.app/Contents/Info.plist"},
    {"download digest", "sha256=9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
     "sha256=9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
    {"ordinary words", "basic setup finished; token count 3", "basic setup finished; token count 3"},
    {"plural name", "max_tokens=100", "max_tokens=100"},
    {"user without password", "ssh://git@github.example/r.git", "ssh://git@github.example/r.git"},
    {"address with a port", "ftp://files.example:21/a@b", "ftp://files.example:21/a@b"},
    {"curl's other options", "curl --user-agent Foo -o out", "curl --user-agent Foo -o out"},
    {"public key", "-----BEGIN PUBLIC KEY-----", "-----BEGIN PUBLIC KEY-----"},
    {"sort key", "sort key=name", "sort key=name"},
    {"mail address", "mailto:bob@example.com", "mailto:bob@example.com"},
    {"git address", "git@github.com:owner/repo.git", "git@github.com:owner/repo.git"},
    {"time of day", "Checked at 10:30 today", "Checked at 10:30 today"},
    {"mysql port", "mysql -P 3306 -h db.example", "mysql -P 3306 -h db.example"},
    {"security's lone -w", "security find-generic-password -w -s svc", "security find-generic-password -w -s svc"},
    {"password in prose", "Password reset required for this account", "Password reset required for this account"},
};

void expectRedactedOnceAndForAll(const Case& c) {
    EXPECT_EQ(redactSensitiveText(c.input), c.expected) << c.why;
    EXPECT_EQ(redactSensitiveText(c.expected), c.expected) << c.why << " (twice)";
}

TEST(SensitiveTextRedaction, SecretsInOtherFormsGoAndBenignTextStays) {
    const Case cases[] = {
        // Key words at the end of a longer name.
        {"environment token", "GITHUB_TOKEN=abc123 next", "GITHUB_TOKEN=<redacted> next"},
        {"longer token name", "HOMEBREW_GITHUB_API_TOKEN=ghx1", "HOMEBREW_GITHUB_API_TOKEN=<redacted>"},
        {"access key", "AWS_SECRET_ACCESS_KEY: wJalrXUtnFEMI/K7MDENG", "AWS_SECRET_ACCESS_KEY: <redacted>"},
        {"npm auth token", "//registry.npmjs.org/:_authToken=npm_abc", "//registry.npmjs.org/:_authToken=<redacted>"},
        {"JSON longer name", R"({"github_token": "abc"})", R"({"github_token": "<redacted>"})"},
        // Quoted values, whole.
        {"single-quoted value", "password='correct horse battery' ok", "password=<redacted> ok"},
        {"double-quoted value of a longer name", R"(DB_PASSWORD="two words" ok)", "DB_PASSWORD=<redacted> ok"},
        // Token shapes without a key in front.
        {"GitHub personal token", "pushed with ghp_0123456789abcdefghijABCDEFGHIJ0123 ok", "pushed with <redacted> ok"},
        {"GitHub server token", "ghs_0123456789abcdefghijABCDEF", "<redacted>"},
        {"GitHub fine-grained token", "github_pat_11ABCDEFG0123456789_abcdefghij", "<redacted>"},
        {"Slack token", "hook xoxb-123456789012-abcdefABCDEF end", "hook <redacted> end"},
        {"Stripe live key", "key sk_live_4eC39HqLyjWDarjtT1zdp7dc", "key <redacted>"},
        {"AWS key identifier", "id AKIAIOSFODNN7EXAMPLE used", "id <redacted> used"},
        {"JSON web token", "jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U",
         "jwt <redacted>"},
        // Credentials in an address of any scheme.
        {"ftp user and password", "from ftp://user:s3cret@files.example/a.zip", "from ftp://<redacted>@files.example/a.zip"},
        {"git+ssh password", "git+ssh://me:pw@host.example/r.git", "git+ssh://<redacted>@host.example/r.git"},
        // A private key, every line.
        {"PEM block", "key:\n-----BEGIN RSA PRIVATE KEY-----\nMIIEow\nAbC+/=\n-----END RSA PRIVATE KEY-----\nafter",
         "key:\n[private key redacted]\nafter"},
        {"PEM block without its end", "-----BEGIN PRIVATE KEY-----\nMIIEv\nmore", "[private key redacted]"},
        // curl's user option.
        {"curl -u", "curl -s -u alice:wonder https://x", "curl -s -u <redacted> [redacted URL]"},
        {"curl --user=", "curl --user='bob:b u' -O", "curl --user=<redacted> -O"},
    };
    for (const auto& c : cases) expectRedactedOnceAndForAll(c);
    for (const auto& c : kBenignTexts) expectRedactedOnceAndForAll(c);
    EXPECT_EQ(redactCredentials("GITHUB_TOKEN=abc ghp_0123456789abcdefghijABCDEFGHIJ0123"),
              "GITHUB_TOKEN=<redacted> <redacted>");
}

TEST(SensitiveTextRedaction, KeysSignaturesAndPasswordsOfToolsGo) {
    const Case cases[] = {
        // Query parameters carrying a key or a signature, outside a web address.
        {"key parameter", "GET /maps/api/geocode/json?address=x&key=K3yValue_1 ok",
         "GET /maps/api/geocode/json?address=x&key=<redacted> ok"},
        {"sig parameter", "blob?sv=2024&sig=abcDEF123%3D&se=1", "blob?sv=2024&sig=<redacted>&se=1"},
        {"AWS credential scope", "s3://b/o?X-Amz-Credential=AKIA%2F20240101%2Fus-east-1&X-Amz-Date=1",
         "s3://b/o?X-Amz-Credential=<redacted>&X-Amz-Date=1"},
        {"AWS signature parameter", "?X-Amz-Expires=60&X-Amz-Signature=f00dcafe", "?X-Amz-Expires=60&X-Amz-Signature=<redacted>"},
        // A user and password before a host, without a scheme.
        {"user and password at a host", "connecting to alice:s3cret@db.example.com:5432",
         "connecting to <redacted>@db.example.com:5432"},
        // curl's user and cookie options.
        {"curl -u", "curl -u alice:wonder -O x", "curl -u <redacted> -O x"},
        {"curl -b", "curl -b 'session=abc123; id=7' -O x", "curl -b <redacted> -O x"},
        {"curl --cookie=", "curl --cookie=sid=xyz -s", "curl --cookie=<redacted> -s"},
        // Passwords given to tools.
        {"mysql attached password", "mysql -u root -ps3cret shop", "mysql -u root -p<redacted> shop"},
        {"security -w", "security add-generic-password -a me -s svc -w hunter2 -U",
         "security add-generic-password -a me -s svc -w <redacted> -U"},
        // netrc, on one line and over several.
        {"netrc line", "machine api.example.com login alice password s3cret", "machine api.example.com login alice password <redacted>"},
        {"netrc lines", "machine api.example.com\n  login alice\n  password s3cret\n",
         "machine api.example.com\n  login alice\n  password <redacted>\n"},
        // A single-quoted dictionary.
        {"single-quoted dictionary", "{'user': 'bob', 'password': 'hunter 2'}", "{'user': 'bob', 'password': '<redacted>'}"},
        // Passwords that privileged tools take as arguments, in a line that is not a command line.
        {"hdiutil passphrase", "hdiutil attach -passphrase 'open sesame' failed (exit 1): x",
         "hdiutil attach -passphrase <redacted> failed (exit 1): x"},
        {"mas signin password", "mas signin me@example.com hunter2 failed (exit 1)", "mas signin me@example.com <redacted> failed (exit 1)"},
        // A bare Google API key.
        {"Google API key", "using KEY AIzaSyA1234567890abcdefghijklmnopqrstuv now", "using KEY <redacted> now"},
    };
    for (const auto& c : cases) {
        expectRedactedOnceAndForAll(c);
        EXPECT_EQ(redactCredentials(c.input), c.expected) << c.why;
    }
    for (const auto& c : kBenignTexts) expectRedactedOnceAndForAll(c);
}

TEST(SensitiveTextRedaction, CredentialsOnlyLeaveCommandLines) {
    EXPECT_EQ(redactCredentials("  brew upgrade --cask foo token=abc"), "  brew upgrade --cask foo token=<redacted>");
    EXPECT_EQ(redactCredentials("$ see https://x.test/y"), "$ see [redacted URL]");
}

TEST(SensitiveTextRedaction, FailsClosedOnAPatternThatDoesNotCompile) {
    const RedactionRule broken[] = {{"a", "b"}, {"(", "x"}, {"<", "["}};
    // The whole text goes, and the rules after the broken one run on "<redacted>".
    EXPECT_EQ(redactWithRules("a secret", broken), "[redacted>");
    const RedactionRule onlyBroken[] = {{"(?i)(unclosed", "$1"}};
    EXPECT_EQ(redactWithRules("token=abc", onlyBroken), "<redacted>");
    const RedactionRule badTemplate[] = {{"(a)", "$9"}};
    EXPECT_EQ(redactWithRules("a", badTemplate), "<redacted>");
}

TEST(SensitiveTextRedaction, SafeFromManyThreads) {
    std::vector<std::thread> threads;
    std::vector<std::string> results(8);
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < 200; ++n) results[i] = redactSensitiveText("token=abc https://x.test/?q=1");
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, "token=<redacted> [redacted URL]");
}

}  // namespace
}  // namespace tandrel
