/*
 * Splits URL text into RFC 3986 components, checks them, resolves relative references and converts
 * percent escapes. Parsing and resolving both start from one splitter, which filters characters
 * and cuts the text into views. Parsing then checks the authority, has libcurl judge a non-empty
 * host and stores the components as offsets into its own copy of the text. Resolving joins views
 * of the base and the reference into a new string and parses that, so its result has passed the
 * same checks. The getters cut their part out of the stored text at each call, and some of them
 * also decode it.
 */
#include "base/Url.h"

#include "base/HexDigits.h"
#include "base/Text.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <cstdint>
#include <memory>

namespace tandrel {

namespace {

constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr bool isUnreservedRule(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
constexpr bool isSubDelimRule(char c) {
    switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
        return true;
    default:
        return false;
    }
}

// The character classes below, looked up in one table: URL texts are checked character by
// character several times, and feeds carry thousands of them.
enum CharClass : std::uint8_t {
    // Each class is one bit, so one table byte holds the whole set for a character and a test for
    // several classes is a single AND. All eight bits are taken: another class needs a wider table
    // type.
    kUnreserved = 1, kSubDelim = 2, kPath = 4, kQuery = 8, kUserInfo = 16, kRegName = 32, kGeneral = 64, kScheme = 128,
};
// Filled at compile time from the rule functions above. Bytes from 0x80 up match no rule and keep
// 0, which is what refuses non-ASCII text. "@" gets kPath, kQuery and kGeneral but neither
// kUserInfo nor kRegName, so a second "@" in an authority is refused.
constexpr std::array<std::uint8_t, 256> kCharClasses = [] {
    std::array<std::uint8_t, 256> table{};
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        const bool unreserved = isUnreservedRule(c);
        const bool subDelim = isSubDelimRule(c);
        const bool path = unreserved || subDelim || c == ':' || c == '@' || c == '%';
        std::uint8_t classes = 0;
        if (unreserved) classes |= kUnreserved;
        if (subDelim) classes |= kSubDelim;
        if (path) classes |= kPath;
        // "/" and "?" are plain data inside a query, and the fragment check uses this class as
        // well.
        if (path || c == '/' || c == '?') classes |= kQuery;
        if (unreserved || subDelim || c == ':' || c == '%') classes |= kUserInfo;
        if (unreserved || subDelim || c == '%') classes |= kRegName;
        if (c == ':' || c == '/' || c == '?' || c == '#' || c == '[' || c == ']' || c == '@') classes |= kGeneral;
        if (isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.') classes |= kScheme;
        table[static_cast<std::size_t>(byte)] = classes;
    }
    return table;
}();
constexpr bool hasClass(char c, std::uint8_t classes) {
    // The cast matters where char is signed: byte 0xE9 would otherwise become a negative index.
    return (kCharClasses[static_cast<unsigned char>(c)] & classes) != 0;
}

bool isUnreserved(char c) { return hasClass(c, kUnreserved); }
bool isSubDelim(char c) { return hasClass(c, kSubDelim); }
bool isSchemeChar(char c) { return hasClass(c, kScheme); }

// Every character is one RFC 3986 allows somewhere, and each "%" starts a two-digit hex escape.
bool hasOnlyUrlCharacters(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // "%" has none of the three classes tested below, so it must be handled first. Only the
        // "%" itself is skipped; its two digits are met again in the next rounds and pass as
        // unreserved characters. "a%4" fails because i + 2 is 3, the size of the text.
        if (c == '%') {
            if (i + 2 >= text.size()) return false;
            if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
            continue;
        }
        if (!hasClass(c, kUnreserved | kSubDelim | kGeneral)) return false;
    }
    return true;
}

// Empty text passes, so a component that must not be empty needs its own check.
template <class Allowed>
bool allOf(std::string_view text, Allowed allowed) {
    for (char c : text) {
        if (!allowed(c)) return false;
    }
    return true;
}

bool isQueryChar(char c) { return hasClass(c, kQuery); }
bool isPathOrSlash(char c) { return c == '/' || hasClass(c, kPath); }
bool isUserInfoChar(char c) { return hasClass(c, kUserInfo); }
bool isRegNameChar(char c) { return hasClass(c, kRegName); }

// The five parts of a URI reference (RFC 3986 appendix B), as offsets into the text.
struct Pieces {
    // Views into the text given to splitReference, which must outlive them. Absent and empty
    // differ: "a:b?" has an empty query, "a:b" has none. The path can be empty but not absent.
    std::optional<std::string_view> scheme;
    std::optional<std::string_view> authority;
    std::string_view path;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
};

std::optional<Pieces> splitReference(std::string_view text) {
    if (!hasOnlyUrlCharacters(text)) return std::nullopt;
    Pieces pieces;
    std::string_view rest = text;

    // A scheme is letters first, then scheme characters, up to a ":" before any "/", "?" or "#".
    if (!rest.empty() && isAlpha(rest[0])) {
        std::size_t i = 1;
        while (i < rest.size() && isSchemeChar(rest[i])) ++i;
        // The scan may stop at another character or at the end, and then there is no scheme:
        // "foo/bar" stops at "/". "localhost:8080" does count as scheme "localhost" with path
        // "8080".
        if (i < rest.size() && rest[i] == ':') {
            pieces.scheme = rest.substr(0, i);
            rest.remove_prefix(i + 1);
        }
    }
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        pieces.fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
        if (!allOf(*pieces.fragment, isQueryChar)) return std::nullopt;
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        pieces.query = rest.substr(question + 1);
        rest = rest.substr(0, question);
        if (!allOf(*pieces.query, isQueryChar)) return std::nullopt;
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        // Without a slash, npos makes substr take the whole rest as the authority, and the path
        // below becomes empty.
        pieces.authority = rest.substr(0, slash);
        rest = rest.substr(slash == std::string_view::npos ? rest.size() : slash);
    }
    pieces.path = rest;
    if (!allOf(pieces.path, isPathOrSlash)) return std::nullopt;
    // Without a scheme, a colon in the first segment would read as a scheme ("a:b" vs "./a:b").
    if (!pieces.scheme && !pieces.authority) {
        const auto firstSegment = pieces.path.substr(0, pieces.path.find('/'));
        if (firstSegment.find(':') != std::string_view::npos) return std::nullopt;
    }
    return pieces;
}

// libcurl must accept any URL with a host that we accept, so that a URL that parses can be fetched.
bool curlAccepts(const std::string& text) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle) return false;
    // c_str() hands over the whole text, since the character check has already refused NUL bytes.
    // With CURLU_NON_SUPPORT_SCHEME a scheme that libcurl cannot transfer is not refused for that
    // alone.
    return curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) ==
           CURLUE_OK;
}

// For every scheme but "file", libcurl's verdict on a URL that passed our character check depends
// only on the text up to the end of the authority ("https://host:8080"): the path, query and
// fragment after it are copied as they are (with CURLU_PATH_AS_IS). A feed names the same host again
// and again, so the last few verdicts are kept per thread. "file" URLs also look at the path
// (drive letters), so they always go to libcurl.
bool curlAcceptsAuthority(const std::string& text, std::size_t authorityEnd, std::string_view scheme) {
    constexpr std::size_t kMaxInput = 1'000'000;  // far below libcurl's own input limit
    // Setting bit 0x20 lower-cases ASCII letters, so "FILE" and "File" match too.
    const bool isFile = scheme.size() == 4 && (scheme[0] | 0x20) == 'f' && (scheme[1] | 0x20) == 'i' &&
                        (scheme[2] | 0x20) == 'l' && (scheme[3] | 0x20) == 'e';
    // Long texts bypass the kept verdicts: one stored for a short URL with the same authority says
    // nothing about a length limit.
    if (isFile || text.size() > kMaxInput) return curlAccepts(text);
    struct Verdict {
        std::string prefix;
        bool accepted = false;
    };
    // The slots are filled in turn, the oldest overwritten first: after misses for A, B, C and D,
    // a miss for E replaces A. Being per thread, they need no lock.
    thread_local std::array<Verdict, 4> recent;
    thread_local std::size_t next = 0;
    const std::string_view prefix(text.data(), authorityEnd);
    for (const Verdict& verdict : recent)
        if (!verdict.prefix.empty() && verdict.prefix == prefix) return verdict.accepted;
    const bool accepted = curlAccepts(text);
    Verdict& slot = recent[next];
    next = (next + 1) % recent.size();
    // The prefix is a view into the caller's text, so the slot has to keep its own copy.
    slot.prefix.assign(prefix);
    slot.accepted = accepted;
    return accepted;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view input) {
    // Each round shortens the input, which is what ends the loop. For "/a/b/../c" the output grows
    // to "/a" and "/a/b", falls back to "/a" at the "..", and ends as "/a/c".
    std::string output;
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./")) {
            input.remove_prefix(2);
        } else if (input.starts_with("/./")) {
            // Two characters go, not three: the second slash stays to begin the next segment.
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../") || input == "/..") {
            if (input == "/..") {
                // A final ".." leaves a slash behind, so "/a/b/.." gives "/a/".
                input = "/";
            } else {
                input.remove_prefix(3);
            }
            const auto lastSlash = output.rfind('/');
            // With an empty output there is nothing to drop, so surplus ".." steps stop at the
            // root: "/../../g" gives "/g".
            output.erase(lastSlash == std::string::npos ? 0 : lastSlash);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // A leading slash belongs to the segment, so the search starts after it. Starting at 0
            // would find that slash, cut an empty segment and loop forever.
            const auto next = input.find('/', input[0] == '/' ? 1 : 0);
            const auto segment = input.substr(0, next);
            output += segment;
            input.remove_prefix(segment.size());
        }
    }
    return output;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Works on bytes, so one UTF-8 character may become several escapes: the bytes C3 A9 give
// "%C3%A9". The filter is a plain function pointer, so a lambda passed here must not capture
// anything.
std::string percentEncode(std::string_view text, bool (*keep)(char)) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (keep(c)) {
            out += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += kHexDigits[byte >> 4];
            out += kHexDigits[byte & 0x0F];
        }
    }
    return out;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    const auto pieces = splitReference(text);
    if (!pieces || !pieces->scheme) return std::nullopt;

    Url url;
    url.text_ = std::string(text);
    // The pieces view the caller's text while text_ holds a copy of the same bytes, so a distance
    // from text.data() is a valid offset in both. Offsets, unlike views, stay right when a Url is
    // copied or moved.
    const auto offsetOf = [&](std::string_view part) {
        return Span{static_cast<std::size_t>(part.data() - text.data()), part.size()};
    };
    url.scheme_ = offsetOf(*pieces->scheme);
    url.path_ = offsetOf(pieces->path);
    if (pieces->query) url.query_ = offsetOf(*pieces->query);
    if (pieces->fragment) url.fragment_ = offsetOf(*pieces->fragment);

    if (pieces->authority) {
        std::string_view authority = *pieces->authority;
        url.authority_ = offsetOf(authority);
        std::string_view hostPort = authority;
        if (const auto at = authority.find('@'); at != std::string_view::npos) {
            const auto userInfo = authority.substr(0, at);
            if (!allOf(userInfo, isUserInfoChar)) return std::nullopt;
            url.userInfo_ = offsetOf(userInfo);
            hostPort = authority.substr(at + 1);
        }
        std::string_view portText;
        bool hasPortSeparator = false;
        // A bracketed literal is taken whole first, because its colons would mislead the search
        // for the port. "[::1]:80" gives host "::1" and port text "80".
        if (hostPort.starts_with('[')) {
            const auto close = hostPort.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            // inet_pton needs a NUL-terminated string, hence the copy.
            const std::string literal(hostPort.substr(1, close - 1));
            in6_addr address{};
            if (inet_pton(AF_INET6, literal.c_str(), &address) != 1) return std::nullopt;
            url.host_ = offsetOf(hostPort.substr(1, close - 1));
            const auto after = hostPort.substr(close + 1);
            if (!after.empty()) {
                // Only a port may follow the bracket: "[::1]x" is refused.
                if (after[0] != ':') return std::nullopt;
                hasPortSeparator = true;
                portText = after.substr(1);
            }
        } else {
            const auto colon = hostPort.find(':');
            const auto host = hostPort.substr(0, colon);
            if (!allOf(host, isRegNameChar)) return std::nullopt;
            url.host_ = offsetOf(host);
            if (colon != std::string_view::npos) {
                hasPortSeparator = true;
                portText = hostPort.substr(colon + 1);
            }
        }
        if (hasPortSeparator && !portText.empty()) {
            // The length limit keeps the sum below at 99999 or less, well within int. Leading
            // zeros count towards it: "00080" gives port 80, "000080" is refused.
            if (!allOf(portText, isDigit) || portText.size() > 5) return std::nullopt;
            int port = 0;
            for (char c : portText) port = port * 10 + (c - '0');
            if (port > 65535) return std::nullopt;
            url.port_ = port;
        }
        if (url.host_.length > 0 &&
            !curlAcceptsAuthority(url.text_, url.authority_->begin + url.authority_->length, *pieces->scheme))
            return std::nullopt;
    }
    return url;
}

// Takes each component from the reference or from this URL and joins them again. The fragment
// comes from the reference alone; the base's own is dropped.
std::optional<Url> Url::resolve(std::string_view reference) const {
    const auto ref = splitReference(reference);
    if (!ref) return std::nullopt;

    const auto base = splitReference(text_);  // always succeeds: this text parsed before
    std::optional<std::string_view> authority;
    std::string path;
    std::optional<std::string_view> query;
    std::string_view scheme;

    // A reference with its own scheme takes nothing from the base, even when both schemes are the
    // same.
    if (ref->scheme) {
        scheme = *ref->scheme;
        authority = ref->authority;
        path = removeDotSegments(ref->path);
        query = ref->query;
    } else {
        scheme = *base->scheme;
        if (ref->authority) {
            authority = ref->authority;
            path = removeDotSegments(ref->path);
            query = ref->query;
        } else {
            authority = base->authority;
            if (ref->path.empty()) {
                path = std::string(base->path);
                query = ref->query ? ref->query : base->query;
            } else {
                if (ref->path.starts_with('/')) {
                    path = removeDotSegments(ref->path);
                } else if (base->authority && base->path.empty()) {
                    path = removeDotSegments("/" + std::string(ref->path));
                } else {
                    const auto lastSlash = base->path.rfind('/');
                    // The reference replaces what follows the base's last slash: "/b/c/d" with
                    // "../g" merges to "/b/c/../g" and ends as "/b/g".
                    std::string merged =
                        lastSlash == std::string_view::npos ? std::string{} : std::string(base->path.substr(0, lastSlash + 1));
                    merged += ref->path;
                    path = removeDotSegments(merged);
                }
                query = ref->query;
            }
        }
    }

    std::string result(scheme);
    result += ':';
    if (authority) {
        result += "//";
        result += *authority;
    }
    result += path;
    // Tests presence, not length, so an empty query keeps its "?".
    if (query) {
        result += '?';
        result += *query;
    }
    if (ref->fragment) {
        result += '#';
        result += *ref->fragment;
    }
    // Parsing again computes the offsets for the new text and checks the authority, which
    // splitReference only cut out.
    return parse(result);
}

std::string Url::scheme() const { return slice(scheme_); }

std::optional<std::string> Url::host() const {
    // host_ is an empty span both without an authority and with an empty host, so only authority_
    // can tell the two apart.
    if (!authority_) return std::nullopt;
    return slice(host_);
}

std::optional<std::string> Url::user() const {
    if (!userInfo_) return std::nullopt;
    const std::string info = slice(*userInfo_);
    // Splitting before decoding keeps an escaped colon inside the name: "a%3Ab:c" gives user
    // "a:b".
    return percentDecode(info.substr(0, info.find(':')));
}

std::optional<std::string> Url::password() const {
    if (!userInfo_) return std::nullopt;
    const std::string info = slice(*userInfo_);
    const auto colon = info.find(':');
    // No colon means no password, while "u:" gives an empty one. The first colon separates, so
    // "u:p:q" gives "p:q".
    if (colon == std::string::npos) return std::nullopt;
    return percentDecode(info.substr(colon + 1));
}

// Once decoded, a "%2F" inside a segment looks like a separator; use percentEncodedPath() where
// that difference matters.
std::string Url::path() const { return percentDecode(slice(path_)); }

std::string Url::percentEncodedPath() const { return slice(path_); }

std::optional<std::string> Url::query() const {
    if (!query_) return std::nullopt;
    return slice(*query_);
}

std::optional<std::string> Url::fragment() const {
    if (!fragment_) return std::nullopt;
    return slice(*fragment_);
}

std::string Url::lastPathComponent() const {
    std::string_view raw(text_.data() + path_.begin, path_.length);
    if (raw.empty()) return {};
    while (raw.size() > 1 && raw.ends_with('/')) raw.remove_suffix(1);
    // The loop leaves at least one character, so "///" ends here just as "/" does.
    if (raw == "/") return "/";
    const auto slash = raw.rfind('/');
    // Cut before decoding, so "/a%2Fb" is one segment and gives "a/b".
    return percentDecode(slash == std::string_view::npos ? raw : raw.substr(slash + 1));
}

std::string Url::pathExtension() const { return extensionOfName(lastPathComponent()); }

std::string Url::extensionOfName(std::string_view name) {
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    const auto dot = name.rfind('.');
    // Position 0 is counted after the directories are removed, so "a/.profile" has no extension
    // either.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    return std::string(name.substr(dot + 1));
}

std::string Url::lowercasePathExtension() const {
    std::string_view raw(text_.data() + path_.begin, path_.length);
    while (raw.size() > 1 && raw.ends_with('/')) raw.remove_suffix(1);
    const auto slash = raw.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? raw : raw.substr(slash + 1);
    // Escapes in earlier segments do not matter here. One in the last segment may stand for a dot
    // or a slash, as in "a%2Ezip", so that case goes through the full decoding at the end.
    if (name.find('%') == std::string_view::npos) {
        // Decoding leaves the segment as it is, and ASCII letters lower-case one for one.
        const auto dot = name.rfind('.');
        if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
        std::string extension(name.substr(dot + 1));
        bool ascii = true;
        for (char& c : extension) {
            if (static_cast<unsigned char>(c) >= 0x80) {
                ascii = false;
                break;
            }
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (ascii) return extension;
    }
    return toLower(pathExtension());
}

std::string Url::percentEncodePathSegment(std::string_view segment) {
    // Dots are unreserved, so the filter below would leave these two names unescaped.
    if (segment == ".") return "%2E";
    if (segment == "..") return "%2E%2E";
    return percentEncode(segment, [](char c) {
        return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@';
    });
}

// A space becomes "%20", not "+": "a+b c" gives "a%2Bb%20c".
std::string Url::percentEncodeQueryValue(std::string_view value) { return percentEncode(value, isUnreserved); }

std::string Url::percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // i + 2 is the index of the second digit, so it must lie below the size. Decoded output is
        // not scanned again: "%2541" gives "%41", not "A".
        if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
            out += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace tandrel
