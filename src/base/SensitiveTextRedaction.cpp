#include "base/SensitiveTextRedaction.h"

#include <array>
#include <optional>
#include <vector>

#include "base/Regex.h"

namespace tandrel {

namespace {

constexpr std::string_view kFailClosedText = "<redacted>";

// Credentials: addresses first, so a token inside a query string goes with its address; the
// header rule before the bare bearer rule, whose token class does not match the "<" of a value
// already redacted.
constexpr std::array<RedactionRule, 5> kCredentialRules = {{
    {R"re((?i)\bhttps?://[^\s<>"']+)re", "[redacted URL]"},
    {R"re((?i)(authorization\s*:\s*(?:bearer|basic)\s+)[^\s,;]+)re", "$1<redacted>"},
    // A credential, not a word of prose ("basic setup"): eight characters or more with a digit or
    // a symbol among them, or twenty letters or more.
    {R"re((?i)\b(bearer|basic)\s+(?:(?=[A-Za-z0-9._~+/=-]*[0-9._~+/=-])[A-Za-z0-9._~+/=-]{8,}|[A-Za-z0-9._~+/=-]{20,}))re",
     "$1 <redacted>"},
    {R"re((?i)\b(password|passwd|pwd|token|access_token|refresh_token|api[_-]?key|client[_-]?secret|signature|x-amz-signature)\b(\s*[:=]\s*)[^\s,;&]+)re",
     "$1$2<redacted>"},
    {R"re((?i)(--(?:password|passwd|token|access-token|refresh-token|api-key|client-secret)(?:=|\s+))[^\s,;&]+)re",
     "$1<redacted>"},
}};

// Command lines: the prompt and label rule before the tool rule, so "$ brew ..." keeps "$ ".
//
// The tool rule takes a line that is an invocation: the tool's name as its executable is spelled
// (lower case), then only arguments (options, paths, words, quoted or escaped text). A line that
// merely begins with such a word is not a command line: an application's name ("Brew Timer",
// "Ditto Clipboard") or a sentence about a tool ("mas upgrade failed (exit 1): ...") carries
// capitals or sentence punctuation (a parenthesis, a comma, a semicolon, an ellipsis, a colon
// before a space) that an argument list does not, and keeps every word; what such a line holds
// of a secret goes by the credential rules.
constexpr std::array<RedactionRule, 4> kCommandRules = {{
    {R"re((?im)^(\s*(?:\$|queued:|command:|executing:|running command:)\s*).*$)re", "$1[command redacted]"},
    {R"re((?m)^\s*+(?:(?:brew|mas|sudo|hdiutil|ditto|codesign|pkgutil|launchctl|xattr)|installer(?=[ \t]+[-/])|/usr/bin/(?:installer|hdiutil|ditto|codesign|pkgutil|xattr))(?:[ \t]++(?:\\(?:.|$)|"[^"\r\n]*+(?:"|$)|'[^'\r\n]*+(?:'|$)|[^\s"'\\(),;\x{2026}:]|:(?!\s|$))++)++[ \t]*+$)re",
     "[command redacted]"},
    {R"re((?im)^.*(?:sudo\s+-S|SUDO_ASKPASS|osascript\s+-e).*$)re", "[administrator command redacted]"},
    {R"re((?i)(?:/bin/(?:zsh|bash|sh)\s+-c\s+)(?:"[^"]*"|'[^']*'|[^\r\n]+))re", "/bin/shell -c [command redacted]"},
}};

// Credential forms the rules above let through, applied after them:
// - a secret key in JSON quotes with a quoted value: {"token": "abc"};
// - an Authorization or Proxy-Authorization header with any other scheme (or none):
//   "Authorization: token ghp_...", the whole value up to the line end;
// - Cookie and Set-Cookie header values;
// - secret options written with an underscore and a separate value: --api_key sekrit.
constexpr std::array<RedactionRule, 4> kAddedCredentialRules = {{
    {R"re((?i)("(?:[\w.-]*?(?:token|secret|password|passwd|api[_-]?key|access[_-]?key|private[_-]?key)|pwd|signature|x-amz-signature|authorization|proxy-authorization|cookie|set-cookie)"\s*:\s*")(?:[^"\\\r\n]|\\.)*("?))re",
     "$1<redacted>$2"},
    {R"re((?i)(\bauthorization[ \t]*:[ \t]*)(?!(?:bearer|basic)[ \t]+<redacted>)(?!<redacted>)(?=\S)[^\r\n]*)re",
     "$1<redacted>"},
    {R"re((?i)(\b(?:set-)?cookie[ \t]*:[ \t]*)(?!<redacted>)(?=\S)[^\r\n]*)re", "$1<redacted>"},
    {R"re((?i)(--(?:access_token|refresh_token|api_?key|client_secret)\s+)(?!<redacted>)[^\s,;&]+)re",
     "$1<redacted>"},
}};

// Applied between the header rules and the key-value rule, which would otherwise take only the
// first word of a quoted value:
// - a private key in PEM form, every line of it (to the end of the text when its end is missing);
// - a quoted value of a secret key, the key also at the end of a longer name: password='a b'.
constexpr std::array<RedactionRule, 2> kQuotedSecretRules = {{
    {R"re((?s)-----BEGIN ([A-Z0-9 ]*PRIVATE KEY)-----.*?(?:-----END \1-----|\z))re", "[private key redacted]"},
    {R"re((?i)\b((?:[\w.-]*?(?:token|secret|password|passwd|api[_-]?key|access[_-]?key|private[_-]?key)|pwd|signature))(\s*[:=]\s*)(?:'[^'\r\n]*'|"[^"\r\n]*"))re",
     "$1$2<redacted>"},
}};

// Secrets without one of the key words in front, applied last:
// - a secret key word at the end of a longer name: GITHUB_TOKEN=, AWS_SECRET_ACCESS_KEY=, _authToken=;
// - tokens recognisable by their shape: GitHub, Slack, Stripe live keys, AWS access key
//   identifiers, JSON web tokens;
// - the user and password of an address in any scheme (http and https went whole above);
// - the credential of curl -u / --user.
constexpr std::array<RedactionRule, 8> kTokenShapeRules = {{
    {R"re((?i)\b([\w.-]*?(?:token|secret|password|passwd|api[_-]?key|access[_-]?key|private[_-]?key))(\s*[:=]\s*)(?!<redacted>)[^\s,;&]+)re",
     "$1$2<redacted>"},
    {R"re(\b(?:gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}))re", "<redacted>"},
    {R"re(\bxox[abposr]-[A-Za-z0-9-]{8,})re", "<redacted>"},
    {R"re(\b[sr]k_live_[A-Za-z0-9]{8,})re", "<redacted>"},
    {R"re(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)re", "<redacted>"},
    {R"re(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]*)re", "<redacted>"},
    {R"re((?i)\b([a-z][a-z0-9+.-]*://)[^\s/?#@<>"']*:[^\s/?#@<>"']*@)re", "$1<redacted>@"},
    {R"re((?i)(\bcurl\b[^\r\n]*?\s(?:-u\s*|--user(?:\s+|=)|-b\s*|--cookie(?:\s+|=)))(?!<redacted>)(?:'[^'\r\n]*'|"[^"\r\n]*"|[^\s'"]+))re",
     "$1<redacted>"},
}};

// Further secrets the tables above let through, applied after them:
// - query parameters that carry a key or a signature (?key=, &sig=) and AWS's credential scope;
// - Google API keys by their shape;
// - a user and password in front of a host without a scheme: alice:s3cret@db.example;
// - a secret key of a single-quoted dictionary: {'password': 'x'};
// - the attached password of mysql (-psecret; -P is the port) and the password of security's -w;
// - the password word of a netrc entry, on the machine's line or on a line of its own;
// - the passwords that privileged tools take as arguments: hdiutil's -passphrase and the password
//   after mas signin's account.
constexpr std::array<RedactionRule, 10> kFurtherCredentialRules = {{
    {R"re((?i)(\bx-amz-credential\s*[:=]\s*|[?&;](?:key|sig)=)(?!<redacted>)[^\s&#;,]+)re", "$1<redacted>"},
    {R"re(\bAIza[0-9A-Za-z_-]{35}(?![0-9A-Za-z_-]))re", "<redacted>"},
    {R"re((?i)(?<![\w.+-])(?!mailto:)[^\s/?#@<>"'():=,;\[\]]+:(?!<redacted>)[^\s/?#@<>"']+@(?=[A-Za-z0-9\[]))re",
     "<redacted>@"},
    {R"re((?i)('(?:[\w.-]*?(?:token|secret|password|passwd|api[_-]?key|access[_-]?key|private[_-]?key)|pwd|signature|authorization|cookie)'\s*:\s*')(?:[^'\\\r\n]|\\.)*('?))re",
     "$1<redacted>$2"},
    {R"re((\b(?i:mysql(?:dump|admin)?)\b[^\r\n]*?\s-p)(?!<redacted>)(?:'[^'\r\n]*'|"[^"\r\n]*"|[^\s'"]+))re", "$1<redacted>"},
    {R"re((\bsecurity\b[^\r\n]*?\s-w[ \t]+)(?!-)(?!<redacted>)(?:'[^'\r\n]*'|"[^"\r\n]*"|[^\s'"]+))re", "$1<redacted>"},
    {R"re((?i)(\b(?:machine[ \t]+\S+|default)[ \t][^\r\n]*?\bpassword[ \t]+)(?!<redacted>)\S+)re", "$1<redacted>"},
    {R"re((?im)^([ \t]*password[ \t]+)(?!<redacted>)\S+(?=[ \t]*$))re", "$1<redacted>"},
    {R"re((\bhdiutil\b[^\r\n]*?\s-passphrase[ \t]+)(?!<redacted>)(?:'[^'\r\n]*'|"[^"\r\n]*"|[^\s'"]+))re", "$1<redacted>"},
    {R"re((\bmas[ \t]+signin\b(?:[ \t]+--dialog)?[ \t]+[^\s'"]+[ \t]+)(?!<redacted>)(?:'[^'\r\n]*'|"[^"\r\n]*"|[^\s'"]+))re",
     "$1<redacted>"},
}};

// The credential table in two parts, with the quoted-value rules between them.
constexpr auto kHeaderRules = std::span<const RedactionRule>(kCredentialRules).first<3>();
constexpr auto kPairAndOptionRules = std::span<const RedactionRule>(kCredentialRules).subspan<3>();

// A rule table compiled once per process; a pattern that does not compile stays empty and
// fails closed when applied.
class CompiledRules {
public:
    explicit CompiledRules(std::initializer_list<std::span<const RedactionRule>> groups) {
        for (auto group : groups) {
            for (const auto& rule : group) {
                auto compiled = Regex::compile(rule.pattern);
                rules_.push_back({compiled ? std::optional<Regex>(std::move(*compiled)) : std::nullopt,
                                  std::string(rule.replacement)});
            }
        }
    }

    std::string apply(std::string_view text) const {
        std::string current(text);
        for (const auto& rule : rules_) {
            if (!rule.regex) {
                current = kFailClosedText;
                continue;
            }
            // A replacement that cannot run fails closed as well.
            auto replaced = rule.regex->tryReplaceAll(current, rule.replacement);
            current = replaced ? std::move(*replaced) : std::string(kFailClosedText);
        }
        return current;
    }

private:
    struct Rule {
        std::optional<Regex> regex;
        std::string replacement;
    };
    std::vector<Rule> rules_;
};

}  // namespace

std::string redactSensitiveText(std::string_view text) {
    static const CompiledRules rules{kHeaderRules, kQuotedSecretRules, kPairAndOptionRules,
                                     kCommandRules, kAddedCredentialRules, kTokenShapeRules,
                                     kFurtherCredentialRules};
    return rules.apply(text);
}

std::string redactCredentials(std::string_view text) {
    static const CompiledRules rules{kHeaderRules, kQuotedSecretRules, kPairAndOptionRules, kAddedCredentialRules,
                                     kTokenShapeRules, kFurtherCredentialRules};
    return rules.apply(text);
}

std::string redactWithRules(std::string_view text, std::span<const RedactionRule> rules) {
    return CompiledRules{rules}.apply(text);
}

}  // namespace tandrel
