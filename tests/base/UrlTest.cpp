#include "base/Url.h"

#include "base/Text.h"

#include <gtest/gtest.h>

namespace tandrel {
namespace {

TEST(UrlTest, AcceptsAbsoluteUrlsAndRefusesEverythingElse) {
    const char* accepted[] = {
        "https://example.com",
        "https://u:p@Example.COM:8443/a%20b/c.tar.gz?x=1&y=#frag",
        "mailto:someone@example.com",
        "urn:isbn:0451450523",
        "file:///tmp/x",
        "https://[::1]:8080/x",
        "HTTPS://example.com/",
        "http://a:/path",
    };
    for (const char* text : accepted) {
        const auto url = Url::parse(text);
        ASSERT_TRUE(url) << text;
        EXPECT_EQ(url->absoluteString(), text);
    }
    const char* refused[] = {
        "",
        "1.2.3",
        "true",
        "arm64",
        "foo/bar",
        "/absolute/path",
        "//example.com/x",
        "https://exa mple.com/",
        "https://example.com/a b",
        " https://example.com/",
        "https://example.com/\xC3\xA9",
        "https://example.com/\x01",
        "https://example.com/%zz",
        "https://example.com/%4",
        "https://example.com/a<b",
        "https://example.com/a\\b",
        "http://a:99999/",
        "http://a:8x/",
        "https://[zz::1]/",
        "https://a@b@c/",
        "https://example.com/#a#b",
        "https://exa\"mple.com/",
    };
    for (const char* text : refused) EXPECT_FALSE(Url::parse(text)) << text;
}

// libcurl's verdict on a host is remembered per authority; for "file" URLs it also depends on the
// path, so those are always asked anew. Each case is read after others with the same authority.
TEST(UrlTest, VerdictOnAnAuthorityHoldsForEveryPathAndFileUrlsAreJudgedWhole) {
    const struct {
        const char* text;
        bool accepted;
    } cases[] = {
        {"https://a!b/x.zip", false},
        {"https://a!b/y.zip?q=1", false},
        {"https://ab/x.zip", true},
        {"https://ab/other#f", true},
        {"HTTPS://ab:8443/x", true},
        {"file://localhost/tmp/x", true},
        {"file://localhost/c:/x", false},
        {"file://localhost/tmp/y", true},
        {"file://elsewhere/tmp/x", false},
    };
    for (int round = 0; round < 2; ++round)
        for (const auto& c : cases) EXPECT_EQ(Url::parse(c.text).has_value(), c.accepted) << c.text;
}

TEST(UrlTest, ComponentsKeepTheTextAsWrittenAndTellAbsentFromEmpty) {
    const auto full = Url::parse("HTTPS://J%20Doe:s%3Acret@Example.COM:8443/Dir/a%20b.tar.gz?q=1&r#Frag");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->scheme(), "HTTPS");
    EXPECT_EQ(full->host(), "Example.COM");
    EXPECT_EQ(full->port(), 8443);
    EXPECT_EQ(full->user(), "J Doe");
    EXPECT_EQ(full->password(), "s:cret");
    EXPECT_EQ(full->path(), "/Dir/a b.tar.gz");
    EXPECT_EQ(full->percentEncodedPath(), "/Dir/a%20b.tar.gz");
    EXPECT_EQ(full->query(), "q=1&r");
    EXPECT_EQ(full->fragment(), "Frag");

    struct Case {
        const char* text;
        std::optional<std::string> query;
        std::optional<std::string> fragment;
    };
    const Case cases[] = {
        {"https://example.com/a", std::nullopt, std::nullopt},
        {"https://example.com/a?", "", std::nullopt},
        {"https://example.com/a#", std::nullopt, ""},
        {"https://example.com/a?#", "", ""},
        {"https://example.com/a?x#y?z", "x", "y?z"},
    };
    for (const auto& c : cases) {
        const auto url = Url::parse(c.text);
        ASSERT_TRUE(url) << c.text;
        EXPECT_EQ(url->query(), c.query) << c.text;
        EXPECT_EQ(url->fragment(), c.fragment) << c.text;
    }

    const auto bare = Url::parse("https://example.com");
    EXPECT_EQ(bare->port(), std::nullopt);
    EXPECT_EQ(bare->user(), std::nullopt);
    EXPECT_EQ(bare->password(), std::nullopt);
    EXPECT_EQ(bare->path(), "");
    EXPECT_EQ(Url::parse("https://u@h/")->password(), std::nullopt);
    EXPECT_EQ(Url::parse("https://[::1]:80/")->host(), "::1");
    EXPECT_EQ(Url::parse("mailto:a@b.c")->host(), std::nullopt);
    EXPECT_EQ(Url::parse("mailto:a@b.c")->path(), "a@b.c");
    EXPECT_EQ(Url::parse("file:///tmp/x")->host(), "");

    EXPECT_EQ(*Url::parse("https://a/x"), *Url::parse("https://a/x"));
    EXPECT_FALSE(*Url::parse("https://a/x") == *Url::parse("https://a/x/"));
}

TEST(UrlTest, LastPathComponentAndPathExtension) {
    struct Case {
        const char* text;
        const char* last;
        const char* extension;
    };
    const Case cases[] = {
        {"https://h/dl/App.tar.gz", "App.tar.gz", "gz"},
        {"https://h/dl/App.dmg?x=1#f", "App.dmg", "dmg"},
        {"https://h/dl/My%20App.zip", "My App.zip", "zip"},
        {"https://h/dl/folder/", "folder", ""},
        {"https://h/dl/.profile", ".profile", ""},
        {"https://h/dl/name.", "name.", ""},
        {"https://h/", "/", ""},
        {"https://h", "", ""},
        {"https://h/a.b/c", "c", ""},
    };
    for (const auto& c : cases) {
        const auto url = Url::parse(c.text);
        ASSERT_TRUE(url) << c.text;
        EXPECT_EQ(url->lastPathComponent(), c.last) << c.text;
        EXPECT_EQ(url->pathExtension(), c.extension) << c.text;
    }
}

// The lower-cased extension read straight from the text is the decoded one lower-cased: escapes
// (an encoded dot, letter or Kelvin sign) and every form without an extension included.
TEST(UrlTest, LowercasePathExtensionIsTheDecodedExtensionLowerCased) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://h/dl/App.DMG", "dmg"},
        {"https://h/dl/App.Tar.Gz?x=.zip#.pkg", "gz"},
        {"https://h/dl/App.zip/", "zip"},
        {"https://h/dl/App%2Ezip", "zip"},
        {"https://h/dl/App.%5AIP", "zip"},
        {"https://h/dl/App.p%E2%84%AAg", "pkg"},
        {"https://h/dl/App.%C3%89XE", "\u00e9xe"},
        {"https://h/dl/.profile", ""},
        {"https://h/dl/name.", ""},
        {"https://h/dl/folder/", ""},
        {"https://h/", ""},
        {"https://h", ""},
        {"https://h/a.ZIP/c", ""},
    };
    for (const auto& [text, extension] : cases) {
        const auto url = Url::parse(text);
        ASSERT_TRUE(url) << text;
        EXPECT_EQ(url->lowercasePathExtension(), extension) << text;
        EXPECT_EQ(url->lowercasePathExtension(), toLower(url->pathExtension())) << text;
    }
}

// The reference resolution examples of RFC 3986 section 5.4, plus the cases the callers rely on.
TEST(UrlTest, ResolvesReferencesAsRfc3986Describes) {
    const auto base = Url::parse("http://a/b/c/d;p?q");
    ASSERT_TRUE(base);
    const std::pair<const char*, const char*> cases[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http:g"},
        {"https://other.example/x?", "https://other.example/x?"},
    };
    for (const auto& [reference, expected] : cases) {
        const auto resolved = base->resolve(reference);
        ASSERT_TRUE(resolved) << reference;
        EXPECT_EQ(resolved->absoluteString(), expected) << reference;
    }

    EXPECT_EQ(Url::parse("https://h/app/index.html")->resolve(".")->absoluteString(), "https://h/app/");
    EXPECT_EQ(Url::parse("https://h")->resolve("latest.yml")->absoluteString(), "https://h/latest.yml");
    EXPECT_FALSE(base->resolve("a b"));
    EXPECT_FALSE(base->resolve("https://exa mple.com/"));
    EXPECT_FALSE(base->resolve("x:y:z b"));
}

TEST(UrlTest, PercentEncodingKeepsOutsideTextFromChangingTheUrl) {
    EXPECT_EQ(Url::percentEncodeQueryValue("com.example.app"), "com.example.app");
    EXPECT_EQ(Url::percentEncodeQueryValue("a&b=c+d #e?/é"), "a%26b%3Dc%2Bd%20%23e%3F%2F%C3%A9");
    EXPECT_EQ(Url::percentEncodePathSegment("v1.2.3+build"), "v1.2.3+build");
    EXPECT_EQ(Url::percentEncodePathSegment("a/b?c#d e%"), "a%2Fb%3Fc%23d%20e%25");
    EXPECT_EQ(Url::percentEncodePathSegment(".."), "%2E%2E");
    EXPECT_EQ(Url::percentEncodePathSegment("."), "%2E");

    const std::string awkward = "Fancy App & Co. 2/3 ? #1 100%";
    const auto url = Url::parse("https://h/tags/" + Url::percentEncodePathSegment(awkward) +
                                "?q=" + Url::percentEncodeQueryValue(awkward));
    ASSERT_TRUE(url);
    EXPECT_EQ(url->lastPathComponent(), awkward);
    EXPECT_EQ(url->query(), "q=" + Url::percentEncodeQueryValue(awkward));
    EXPECT_EQ(url->fragment(), std::nullopt);
    EXPECT_EQ(Url::percentDecode(url->query()->substr(2)), awkward);
    EXPECT_EQ(Url::percentDecode("100%"), "100%");
    EXPECT_EQ(Url::percentDecode("%4g%41"), "%4gA");
}

}  // namespace
}  // namespace tandrel
