#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel {

// An absolute URL (RFC 3986) that keeps the exact text it was made from.
//
// Acceptance rule ("parses as a URL"): the text is ASCII without spaces or control characters, uses
// only characters RFC 3986 allows (a "%" must start a two-digit hex escape), starts with a scheme
// ("https:", "mailto:", ...), and, when it has an authority ("//..."), libcurl's URL parser accepts
// that authority (host syntax, IPv6 literals, a port of at most 65535). Relative references such as
// "foo/bar", version texts such as "1.2.3" and words such as "true" or "arm64" are not URLs.
//
// Components come from the original text, not from a normalised copy: the scheme and host keep their
// letter case, "?" and "#" with nothing after them count as an empty query and fragment (present),
// and absoluteString() returns the text unchanged, so URLs compare exactly as written.
class Url {
public:
    static std::optional<Url> parse(std::string_view text);

    // Resolves a reference (relative or absolute) against this URL as RFC 3986 section 5.2 describes,
    // removing dot segments. Absent when the reference or the result does not parse.
    std::optional<Url> resolve(std::string_view reference) const;

    const std::string& absoluteString() const { return text_; }

    // The scheme as written (compare it lower-cased).
    std::string scheme() const;
    bool hasAuthority() const { return authority_.has_value(); }
    // The host as written, without the brackets of an IPv6 literal; absent without an authority.
    std::optional<std::string> host() const;
    // Absent when the authority has no port or an empty one ("http://a:/").
    std::optional<int> port() const { return port_; }
    // Percent-decoded user and password; absent when the URL has none.
    std::optional<std::string> user() const;
    std::optional<std::string> password() const;

    // The path percent-decoded ("/a%20b" gives "/a b"), and as written.
    std::string path() const;
    std::string percentEncodedPath() const;
    // The query and fragment as written, without "?" and "#"; absent when there is none, empty for
    // "...?" and "...#".
    std::optional<std::string> query() const;
    std::optional<std::string> fragment() const;

    // The last non-empty path segment, percent-decoded ("/a/b.zip/" gives "b.zip"); "/" for the path
    // "/", and empty for an empty path.
    std::string lastPathComponent() const;
    // The text after the last "." of lastPathComponent() ("App.tar.gz" gives "gz"); empty when there
    // is no dot, the name starts with its only dot (".profile") or ends with a dot.
    std::string pathExtension() const;
    // The same rule for a file name ("a/App.tar.gz" gives "gz": the text after the last "." of the
    // last "/"-separated part).
    static std::string extensionOfName(std::string_view name);
    // toLower(pathExtension()), read straight from the text where that gives the same: a last
    // segment without a percent escape and an ASCII extension.
    std::string lowercasePathExtension() const;

    // Percent-encodes text for use as one path segment: everything but RFC 3986 unreserved characters,
    // sub-delimiters, ":" and "@" is escaped, so "/", "?", "#", "%" and spaces cannot change the path;
    // the dot segments "." and ".." are escaped whole so they cannot climb the path.
    static std::string percentEncodePathSegment(std::string_view segment);
    // Percent-encodes text for use as a query name or value: everything but the RFC 3986 unreserved
    // characters (letters, digits, "-", ".", "_", "~") is escaped, so "&", "=", "+" and "#" in outside
    // text cannot add parameters or end the query.
    static std::string percentEncodeQueryValue(std::string_view value);
    // Decodes %XX escapes; a "%" that does not start a valid escape is kept as it is.
    static std::string percentDecode(std::string_view text);

    // URLs compare by their exact text.
    friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }
    friend std::strong_ordering operator<=>(const Url& a, const Url& b) { return a.text_ <=> b.text_; }

private:
    struct Span {
        std::size_t begin = 0;
        std::size_t length = 0;
    };
    Url() = default;
    std::string slice(Span span) const { return text_.substr(span.begin, span.length); }

    std::string text_;
    Span scheme_;
    std::optional<Span> authority_;
    std::optional<Span> userInfo_;
    Span host_;
    std::optional<int> port_;
    Span path_;
    std::optional<Span> query_;
    std::optional<Span> fragment_;
};

}  // namespace tandrel
