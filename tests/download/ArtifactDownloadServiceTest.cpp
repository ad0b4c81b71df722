/*
 * Runs ArtifactDownloadService against a local HTTP server and real files in a temporary folder. A
 * test registers routes on the fixture's server, builds a request with requestFor and calls
 * download, which blocks until the transfer has ended. It then checks the result or the exact
 * error, the files left below the operation's folder, and often the requests the server recorded.
 * The operation ID ties these together, since its lower-case text names the folder below root.
 * Tests that must catch a transfer midway give the route a shared ResponseGate, which holds the
 * response at a chosen byte.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "base/Crypto.h"
#include "base/Text.h"
#include "download/ArtifactDownloadService.h"
#include "support/Eventually.h"
#include "support/LocalHttpServer.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using Kind = ArtifactDownloadError::Kind;
using test::CannedResponse;

// The fixed seed makes a failure repeatable: the same length and seed give the same bytes in each
// run. A shorter body is a prefix of a longer one with the same seed, so a test that needs other
// content of a given size must pass another seed.
std::string bytesOfLength(std::size_t length, unsigned seed = 7) {
    std::mt19937 random(seed);
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
    return bytes;
}

// Uses lstat, so a symbolic link would be judged by its own mode and not its target's. The mask
// keeps the permission, set-id and sticky bits and drops the file type. If lstat fails, the
// expectation reports the path and the zeroed struct gives 0.
unsigned modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Every regular file below a folder (none when it does not exist).
std::vector<fs::path> filesBelow(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code error;
    // Tests ask about operation folders that may never have been made, and the recursive iterator
    // would throw on those. With the error_code overload a failed lookup also counts as absent.
    if (!fs::exists(folder, error)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    return files;
}

// Each test gets a new fixture, and with it its own server, folder and recorded requests. The
// order of the members matters: root is computed from folder, so folder must be declared first.
class ArtifactDownloadServiceTest : public ::testing::Test {
protected:
    // The look-alike and CDN hosts are listed so that a redirect wrongly followed to them would be
    // answered and recorded here, where the redirect test looks for it.
    test::LocalHttpServer server{test::LocalHttpServer::Options{
        {"downloads.example.com", "cdn.example.net", "github.com", "objects.githubusercontent.com",
         "evilgithubusercontent.com"}}};
    test::TempDir folder{"downloads"};
    // Only a path is composed here, so the service has to make these folders itself.
    const fs::path root = folder.path() / "Tandrel" / "Artifacts";

    // Builds a new service over the same root. The client takes its configuration from the server,
    // which is how the example host names reach it, and the version text comes back in the
    // User-Agent header that the first test checks.
    std::unique_ptr<ArtifactDownloadService> makeService(
        ArtifactDownloadService::Limits limits = ArtifactDownloadService::standardLimits()) {
        return std::make_unique<ArtifactDownloadService>(root, limits, HttpClient(server.clientConfig()), "1.2.3");
    }

    // Draws a new operation ID for each request, so downloads made in one loop have separate
    // folders and a check on one cannot see the files of another. The expected size and digest are
    // left unset; a test that wants them adds them afterwards.
    static ArtifactDownloadRequest requestFor(std::string url,
                                              ArtifactRedirectPolicy policy = ArtifactRedirectPolicy::sameHost()) {
        ArtifactDownloadRequest request;
        request.operationID = Uuid::random();
        request.url = std::move(url);
        request.redirectPolicy = std::move(policy);
        return request;
    }
};

TEST_F(ArtifactDownloadServiceTest, AMillionBytesOverHTTPSGiveTheDigestAPrivateFileAndTwoReports) {
    const auto body = std::make_shared<const std::string>(bytesOfLength(1'000'000));
    server.route("GET", "/app.zip", CannedResponse::shared(body));
    auto service = makeService();
    auto request = requestFor("https://downloads.example.com/app.zip");
    request.expectedByteCount = 1'000'000;
    request.expectedSHA256 = toUpper(sha256Hex(*body));  // the case of the expected digest does not matter

    // Filled by reference from the progress callback and read only after download has returned.
    std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> reports;
    const auto downloaded = service->download(
        request, [&](std::int64_t written, std::optional<std::int64_t> total) { reports.emplace_back(written, total); },
        {});
    ASSERT_TRUE(downloaded) << downloaded.error().description();

    EXPECT_EQ(downloaded->sha256, sha256Hex(*body));
    EXPECT_EQ(downloaded->byteCount, 1'000'000);
    EXPECT_EQ(test::readFile(downloaded->fileURL), *body);
    // Reports come in steps of 524288 bytes. The second step would be 1048576, past the end of
    // this body, so the only other report is the final one at 1000000.
    EXPECT_EQ(reports, (std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>>{{524288, 1'000'000},
                                                                                        {1'000'000, 1'000'000}}));
    // The text of an ID is in upper case while the service names the folder in lower case, so
    // without the conversion the path would miss on a case-sensitive file system.
    const fs::path operationFolder = root / toLower(request.operationID.text());
    EXPECT_EQ(downloaded->fileURL.parent_path(), operationFolder);
    EXPECT_EQ(downloaded->fileURL.extension(), ".zip");
    // Only the owner may read or write the file, and only the owner may enter its folder.
    EXPECT_EQ(modeOf(downloaded->fileURL), 0600u);
    EXPECT_EQ(modeOf(operationFolder), 0700u);
    EXPECT_EQ(filesBelow(root), std::vector<fs::path>{downloaded->fileURL});  // no partial file left

    const auto requests = server.requests();
    // A single request shows that the size and type come from the download's own response, with no
    // probe sent before it.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].overTls);
    EXPECT_EQ(requests[0].header("User-Agent"), "Tandrel/1.2.3");
    EXPECT_EQ(requests[0].header("Accept"), "application/octet-stream,*/*");
    // Asking for no content coding keeps the bytes that are counted and hashed those of the
    // artifact itself.
    EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");
}

// Nine MiB: the file is flushed to stable storage twice while it arrives (each further 4 MiB) and
// once at the end, with the writer, the hasher and the flusher working side by side.
TEST_F(ArtifactDownloadServiceTest, ADownloadLongerThanTheFlushStepsIsWholeOnDisk) {
    // The odd 12345 bytes make the total 9449529, which is no multiple of a 256 KiB block, so the
    // last block written is a partial one.
    const auto body = std::make_shared<const std::string>(bytesOfLength(9 * 1024 * 1024 + 12345));
    server.route("GET", "/big.zip", CannedResponse::shared(body));
    auto service = makeService();
    auto request = requestFor("https://downloads.example.com/big.zip");
    request.expectedByteCount = static_cast<std::int64_t>(body->size());
    request.expectedSHA256 = sha256Hex(*body);
    // An empty progress callback and a stop token without a source must both be accepted.
    const auto downloaded = service->download(request, {}, {});
    ASSERT_TRUE(downloaded) << downloaded.error().description();
    EXPECT_EQ(downloaded->byteCount, static_cast<std::int64_t>(body->size()));
    EXPECT_EQ(downloaded->sha256, sha256Hex(*body));
    // Compared inside EXPECT_TRUE so that a failure does not print two bodies of nine MiB, as
    // EXPECT_EQ would.
    EXPECT_TRUE(test::readFile(downloaded->fileURL) == *body);
    EXPECT_EQ(filesBelow(root), std::vector<fs::path>{downloaded->fileURL});
}

// The path "/latest" has no extension, so the file's extension can come only from the
// Content-Type. Gzip and bzip2 data get the neutral ".bin", because naming them ".zip" would
// promise a format they do not have.
TEST_F(ArtifactDownloadServiceTest, AnAddressWithoutExtensionIsNamedByItsContentTypeAndGzipIsNoZip) {
    const struct {
        const char* contentType;
        const char* extension;
    } cases[] = {
        {"application/zip", ".zip"},
        {"application/x-zip-compressed", ".zip"},
        {"application/x-apple-diskimage", ".dmg"},
        {"application/gzip", ".bin"},
        {"application/x-gzip", ".bin"},
        {"application/x-bzip2", ".bin"},
    };
    auto service = makeService();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contentType);
        // Registers the same path again in each round, so the newest content type has to replace
        // the one before it.
        server.route("GET", "/latest", CannedResponse::text("bytes").withContentType(c.contentType));
        const auto downloaded = service->download(requestFor("https://downloads.example.com/latest"), {}, {});
        ASSERT_TRUE(downloaded) << downloaded.error().description();
        EXPECT_EQ(downloaded->fileURL.extension(), c.extension);
    }
}

// Each case names a starting URL and a policy. A rejection must show in the error, in the absence
// of files and in the hosts contacted, since an error alone would not prove that the forbidden
// host was left alone.
TEST_F(ArtifactDownloadServiceTest, RedirectsAreJudgedByThePolicyAgainstTheFirstURL) {
    server.route("GET", "/app.zip", CannedResponse::text("artifact bytes"));
    server.redirect("/to-http", 302, "http://downloads.example.com/app.zip");
    server.redirect("/to-cdn", 302, "https://cdn.example.net/app.zip");
    server.redirect("/releases/download/v1/app.zip", 302, "/releases/hop");  // two hops on github.com, then off it
    server.redirect("/releases/hop", 302, "https://objects.githubusercontent.com/app.zip");
    server.redirect("/look-alike", 302, "https://evilgithubusercontent.com/app.zip");
    // This policy admits github.com and githubusercontent.com with their subdomains, so the
    // release route passes both its hops: the first stays on github.com and the second goes to
    // objects.githubusercontent.com.
    const auto github = ArtifactRedirectPolicy::allowedHTTPSHostSuffixes(ArtifactRedirectPolicy::gitHubHostSuffixes());
    struct Case {
        std::string name;
        std::string url;
        ArtifactRedirectPolicy policy;
        std::optional<Kind> failure;  // none: downloaded
    };
    // The same route can appear under several policies: "/to-cdn" is refused when the host must
    // stay the same and followed when any HTTPS host will do. The last case involves no redirect
    // at all; its route would answer directly, but the first URL must itself satisfy the policy.
    const std::vector<Case> cases = {
        {"https to http, any host", "https://downloads.example.com/to-http", ArtifactRedirectPolicy::anyHTTPSHost(),
         Kind::redirectRejected},
        {"https to http, same host", "https://downloads.example.com/to-http", ArtifactRedirectPolicy::sameHost(),
         Kind::redirectRejected},
        {"another host, same host", "https://downloads.example.com/to-cdn", ArtifactRedirectPolicy::sameHost(),
         Kind::redirectRejected},
        {"another host, any host", "https://downloads.example.com/to-cdn", ArtifactRedirectPolicy::anyHTTPSHost(),
         std::nullopt},
        {"content host suffix", "https://github.com/releases/download/v1/app.zip", github, std::nullopt},
        {"look-alike host", "https://github.com/look-alike", github, Kind::redirectRejected},
        {"first URL outside the policy", "https://downloads.example.com/app.zip", github, Kind::redirectRejected},
    };
    auto service = makeService();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The host checks at the end of the loop walk all recorded requests, so those of earlier
        // cases must be gone. The permitted CDN download would otherwise fail the next rejected
        // case.
        server.clearRequests();
        const auto request = requestFor(c.url, c.policy);
        const auto result = service->download(request, {}, {});
        if (c.failure) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, *c.failure) << result.error().description();
            EXPECT_TRUE(filesBelow(root / toLower(request.operationID.text())).empty());
        } else {
            ASSERT_TRUE(result) << result.error().description();
            EXPECT_EQ(test::readFile(result->fileURL), "artifact bytes");
        }
        for (const auto& seen : server.requests()) {
            EXPECT_TRUE(seen.overTls) << seen.path;  // plain http is never fetched
            if (c.failure) {
                // These hosts may be contacted only when the policy allows it, so a rejected
                // redirect must be refused before its target is requested.
                EXPECT_NE(seen.host(), "evilgithubusercontent.com");
                EXPECT_NE(seen.host(), "cdn.example.net");
            }
        }
    }
    // Pins the wording shown to the user, which has to say that nothing was installed.
    EXPECT_EQ(ArtifactDownloadError::of(Kind::redirectRejected).description(),
              "The update download redirected to a host that this source is not allowed to use. Nothing was installed.");
}

// Walks the boundaries of the size and digest checks and the moment at which each one strikes:
// before a request is sent, at the response head, during the body, or once the body is complete.
TEST_F(ArtifactDownloadServiceTest, SizeAndDigestLimits) {
    constexpr std::int64_t kLimit = 1'048'576;
    // A body of exactly the limit must pass and one byte more must fail. Chunked routes declare no
    // length, so there the excess shows only as the bytes arrive (downloadTooLarge), whereas the
    // same body with a declared length is refused at the head (responseTooLarge).
    const auto exactly = std::make_shared<const std::string>(bytesOfLength(kLimit));
    const auto oneMore = std::make_shared<const std::string>(bytesOfLength(kLimit + 1));
    server.route("GET", "/exactly", CannedResponse::shared(exactly).asChunked());
    server.route("GET", "/one-more", CannedResponse::shared(oneMore).asChunked());
    server.route("GET", "/announced-one-more", CannedResponse::shared(oneMore));
    server.route("GET", "/short", CannedResponse::text("12345").withDeclaredLength(10));
    server.route("GET", "/short-of-300", CannedResponse::text(std::string(200, 'x')).withDeclaredLength(300));
    server.route("GET", "/declared-200", CannedResponse::text(std::string(200, 'x')));
    server.route("GET", "/small", CannedResponse::text(std::string(200, 'x')).asChunked());
    server.route("GET", "/empty", CannedResponse::text(""));
    server.route("GET", "/missing", CannedResponse::text("gone", 404));
    // A limit of 1 MiB keeps the bodies on either side of it small.
    auto service = makeService(ArtifactDownloadService::Limits{kLimit, 524288, 262144, 60, 900});

    struct Case {
        std::string name;
        std::string path;
        std::function<void(ArtifactDownloadRequest&)> adjust;
        std::optional<ArtifactDownloadError> failure;  // none: downloaded
        // False for a request that is refused by its own values, before the server is contacted.
        bool requestMade = true;
        // The size received is only bounded: past the expected size, at most the failure's actual
        // and no more than one receive buffer (256 KiB here) beyond the expected size.
        bool stoppedPastExpected = false;
        bool refusedAtHead = false;  // before the folder is made
    };
    // Leaves the expected size and digest unset, so only the general limits and the response's own
    // declared length apply.
    const auto none = [](ArtifactDownloadRequest&) {};
    // Each error carries the numbers that decided it. The short body declares 10 bytes and sends
    // 5, giving (10, 5). The 200-byte body with 201 expected fails either way, but by different
    // errors: with a declared length it is refused at the head, and when chunked only its end
    // shows that a byte is absent.
    const std::vector<Case> cases = {
        {"exactly the limit", "/exactly", none, std::nullopt},
        {"one byte more", "/one-more", none, ArtifactDownloadError::of(Kind::downloadTooLarge, kLimit)},
        {"announced over the limit", "/announced-one-more", none,
         ArtifactDownloadError::of(Kind::responseTooLarge, kLimit, kLimit + 1)},
        {"short body", "/short", none, ArtifactDownloadError::of(Kind::responseLengthMismatch, 10, 5)},
        // A declared length other than the authenticated size fails at the head, naming the
        // length declared; without one the transfer stops with the first block past the size
        // and names what had come by then.
        {"declared longer than the expected size, body shorter still", "/short-of-300",
         [](auto& r) { r.expectedByteCount = 100; }, ArtifactDownloadError::declaredLengthMismatch(100, 300),
         true, false, true},
        {"declared longer than the expected size", "/declared-200", [](auto& r) { r.expectedByteCount = 100; },
         ArtifactDownloadError::declaredLengthMismatch(100, 200), true, false, true},
        {"declared shorter than the expected size", "/declared-200", [](auto& r) { r.expectedByteCount = 201; },
         ArtifactDownloadError::declaredLengthMismatch(201, 200), true, false, true},
        {"past the expected size, no declared length", "/exactly", [](auto& r) { r.expectedByteCount = 100; },
         ArtifactDownloadError::of(Kind::expectedLengthMismatch, 100, kLimit), true, true},
        {"past the expected size and the limit, no declared length", "/one-more",
         [](auto& r) { r.expectedByteCount = 100; }, ArtifactDownloadError::of(Kind::expectedLengthMismatch, 100, kLimit + 1),
         true, true},
        {"expected size of 0", "/exactly", [](auto& r) { r.expectedByteCount = 0; },
         ArtifactDownloadError::of(Kind::invalidExpectedByteCount), false},
        {"expected size over the limit", "/exactly", [](auto& r) { r.expectedByteCount = kLimit + 1; },
         ArtifactDownloadError::of(Kind::responseTooLarge, kLimit, kLimit + 1), false},
        {"digest of 63 digits", "/exactly", [](auto& r) { r.expectedSHA256 = std::string(63, 'a'); },
         ArtifactDownloadError::of(Kind::invalidExpectedDigest), false},
        {"plain http", "http", [](auto& r) { r.url = "http://downloads.example.com/exactly"; },
         ArtifactDownloadError::of(Kind::insecureTransport), false},
        {"another digest", "/exactly", [](auto& r) { r.expectedSHA256 = std::string(64, 'a'); },
         ArtifactDownloadError::of(Kind::digestMismatch)},
        {"another size", "/small", [](auto& r) { r.expectedByteCount = 201; },
         ArtifactDownloadError::of(Kind::expectedLengthMismatch, 201, 200)},
        {"empty body", "/empty", none, ArtifactDownloadError::of(Kind::emptyArtifact)},
        {"status 404", "/missing", none, ArtifactDownloadError::of(Kind::unsuccessfulHTTPStatus, 404)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        auto request = requestFor("https://downloads.example.com" + c.path);
        // Must follow requestFor, because the plain http case replaces the whole URL and its path
        // entry is only a filler. No adjustment touches the operation ID, so the folder computed
        // next stays right.
        c.adjust(request);
        const fs::path operationFolder = root / toLower(request.operationID.text());
        const auto result = service->download(request, {}, {});
        EXPECT_EQ(server.requests().empty(), !c.requestMade);
        if (!c.failure) {
            ASSERT_TRUE(result) << result.error().description();
            // Only the case of exactly the limit succeeds, so the count can be compared with the
            // limit itself.
            EXPECT_EQ(result->byteCount, kLimit);
            continue;
        }
        ASSERT_FALSE(result);
        if (c.stoppedPastExpected) {
            EXPECT_EQ(result.error().kind, c.failure->kind) << result.error().description();
            EXPECT_EQ(result.error().first, c.failure->first);
            EXPECT_GT(result.error().second, c.failure->first);
            // How much arrives in a block depends on timing, so only the bounds are firm. With 100
            // bytes expected, the reported size must be above 100 and at most 262244, which is 100
            // plus one receive buffer of 262144.
            EXPECT_LE(result.error().second, std::min(c.failure->second, c.failure->first + 256 * 1024));
        } else {
            EXPECT_EQ(result.error(), *c.failure) << result.error().description();
        }
        EXPECT_TRUE(filesBelow(operationFolder).empty());  // never a partial file left behind
        // The folder is made only after the response head has been accepted. A refusal that comes
        // later may leave an empty folder, so for those cases only the absence of files is
        // checked.
        if (!c.requestMade || c.refusedAtHead || c.failure->kind == Kind::responseTooLarge) {
            EXPECT_FALSE(fs::exists(operationFolder));  // refused before the folder was made
        }
    }

}

// A server that sends another, longer file than the authenticated one, and then holds its
// connection open: the download fails as soon as the body reaches the authenticated size, not
// when the server stops or a time-out or the size limit ends the transfer, and reads at most one
// receive buffer more. Where a received block ends exactly at the size the transfer ends there
// and the digest refuses the bytes; where one straddles it the size does, naming what had come.
// One that declares the longer length fails at its head, naming the length it declared.
TEST_F(ArtifactDownloadServiceTest, ABodyLongerThanItsAuthenticatedSizeFailsAtOnce) {
    constexpr std::int64_t kAuthenticated = 64 * 1024;
    const auto body = std::make_shared<const std::string>(bytesOfLength(8 * 1024 * 1024));
    const auto gate = std::make_shared<test::ResponseGate>();
    for (const bool declared : {false, true}) {
        SCOPED_TRACE(declared ? "declared length" : "chunked");
        // The server stops after 2 MiB of the 8 MiB, far past the 64 KiB expected, so a client
        // that waited for the end of the body would hang here until a time-out.
        const CannedResponse held = CannedResponse::shared(body).withHold(2 * 1024 * 1024, gate);
        server.route("GET", "/longer.zip", declared ? held : held.asChunked());
        auto service = makeService();
        auto request = requestFor("https://downloads.example.com/longer.zip");
        request.expectedByteCount = kAuthenticated;
        // Seed 11 gives other bytes than the start of the body, which uses seed 7. The download
        // therefore cannot succeed even when the transfer ends at exactly 65536 bytes.
        request.expectedSHA256 = sha256Hex(bytesOfLength(kAuthenticated, 11));
        const fs::path operationFolder = root / toLower(request.operationID.text());
        const auto result = service->download(request, {}, {});
        ASSERT_FALSE(result);
        if (declared) {
            EXPECT_EQ(result.error(), ArtifactDownloadError::declaredLengthMismatch(kAuthenticated, 8 * 1024 * 1024))
                << result.error().description();
            EXPECT_EQ(result.error().description(),
                      "The update did not match its authenticated size: expected 65536 bytes but the server "
                      "declared 8388608. Nothing was downloaded or installed.");
            // A digest mismatch is the other valid outcome, when a block happens to end exactly at
            // the expected size. Otherwise the size reported lies above 65536 and at most at
            // 327680.
            EXPECT_FALSE(fs::exists(operationFolder));
        } else if (result.error().kind != Kind::digestMismatch) {
            EXPECT_EQ(result.error().kind, Kind::expectedLengthMismatch) << result.error().description();
            EXPECT_EQ(result.error().first, kAuthenticated);
            EXPECT_GT(result.error().second, kAuthenticated);
            EXPECT_LE(result.error().second, kAuthenticated + 256 * 1024);
        }
        EXPECT_TRUE(filesBelow(operationFolder).empty());
    }
    // Nothing has opened the gate, so both downloads ended without the held part of the body being
    // released.
    EXPECT_FALSE(gate->isOpen());
    gate->open();
}

// A server that has sent exactly the authenticated size and holds the response open without
// marking its end (the gate stays shut until the download has answered): the bytes are verified
// and the file kept at once, without waiting for the idle time-out; a server that declares a
// longer length and then holds at the same place fails at its head.
TEST_F(ArtifactDownloadServiceTest, ABodyOfExactlyItsAuthenticatedSizeIsVerifiedWithoutItsEnd) {
    // More than one receive buffer of 262144 bytes, so the expected size is reached in a later
    // block and not in the first.
    constexpr std::size_t kSize = 300'000;
    const auto body = std::make_shared<const std::string>(bytesOfLength(kSize));
    const auto gate = std::make_shared<test::ResponseGate>();
    // The hold comes after the last byte of the body, so all the data is sent and only the closing
    // chunk is kept back.
    server.route("GET", "/unended.zip", CannedResponse::shared(body).withHold(kSize, gate).asChunked());
    server.route("GET", "/declared-longer.zip",
                 CannedResponse::shared(body).withHold(kSize, gate).withDeclaredLength(kSize + 1));
    auto service = makeService();

    auto request = requestFor("https://downloads.example.com/unended.zip");
    request.expectedByteCount = static_cast<std::int64_t>(kSize);
    request.expectedSHA256 = sha256Hex(*body);
    const auto result = service->download(request, {}, {});
    ASSERT_TRUE(result) << result.error().description();
    EXPECT_EQ(result->byteCount, static_cast<std::int64_t>(kSize));
    EXPECT_EQ(result->sha256, *request.expectedSHA256);
    EXPECT_EQ(test::readFile(result->fileURL), *body);
    EXPECT_FALSE(gate->isOpen());

    // The new request has an ID of its own. The folder checked below is therefore not that of the
    // first download, whose file is still there.
    request = requestFor("https://downloads.example.com/declared-longer.zip");
    // No digest is set here: the declared 300001 against the expected 300000 must be enough to
    // refuse the response.
    request.expectedByteCount = static_cast<std::int64_t>(kSize);
    const fs::path operationFolder = root / toLower(request.operationID.text());
    const auto longer = service->download(request, {}, {});
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error(), ArtifactDownloadError::declaredLengthMismatch(kSize, kSize + 1))
        << longer.error().description();
    EXPECT_FALSE(fs::exists(operationFolder));
    EXPECT_FALSE(gate->isOpen());
    gate->open();
}

// Stops a stalled download in two ways, by the operation's ID and by the caller's stop token, and
// expects the same outcome from both. Cancelling removes the partial file but keeps the folder,
// which only cancel(operationID) takes away.
TEST_F(ArtifactDownloadServiceTest, CancellingInTheMiddleOfTheBodyLeavesNoPartialFile) {
    const auto body = std::make_shared<const std::string>(bytesOfLength(600'000));
    const auto gate = std::make_shared<test::ResponseGate>();
    // The hold at 300000 bytes lies past the first full block of 262144, so that block can reach
    // the disk while the rest of the body never comes.
    server.route("GET", "/slow.dmg", CannedResponse::shared(body).withHold(300'000, gate));
    auto service = makeService();
    struct Way {
        std::string name;
        std::function<void(ArtifactDownloadService&, const Uuid&, std::stop_source&)> cancel;
    };
    const std::vector<Way> ways = {
        {"cancelActiveDownload", [](auto& s, const Uuid& id, auto&) { s.cancelActiveDownload(id); }},
        {"the caller's stop", [](auto&, const Uuid&, auto& stop) { stop.request_stop(); }},
    };
    // Counts across both rounds, because the server's tally of stalls goes on: the first round
    // waits for stall 1 and the second for stall 2. Starting again at 1 would let the second round
    // go ahead before its own response had stalled.
    std::size_t stalls = 0;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        const auto request = requestFor("https://downloads.example.com/slow.dmg");
        const fs::path operationFolder = root / toLower(request.operationID.text());
        std::stop_source stop;
        // The download blocks its thread, so it runs on another one while this thread cancels it.
        // The request and the stop source are declared before the future because the task refers
        // to them until it ends.
        auto running = std::async(std::launch::async, [&] { return service->download(request, {}, stop.get_token()); });
        ASSERT_TRUE(server.waitUntilStalled(++stalls));
        // The first block is on disk in the partial file.
        ASSERT_TRUE(test::eventually([&] {
            // Polled, since a stall tells only what the server has sent and not what the writer
            // has already put on disk.
            const auto files = filesBelow(operationFolder);
            return files.size() == 1 && files[0].string().ends_with(".dmg.partial") && fs::file_size(files[0]) >= 262144;
        }));

        way.cancel(*service, request.operationID, stop);
        const auto result = running.get();
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().isCancellation()) << result.error().description();
        EXPECT_TRUE(filesBelow(operationFolder).empty());
        EXPECT_TRUE(fs::is_directory(operationFolder));  // the folder stays until the operation's clean-up

        ASSERT_TRUE(service->cancel(request.operationID));
        EXPECT_FALSE(fs::exists(operationFolder));
    }
    // Operations that never downloaded.
    EXPECT_TRUE(service->cancel(Uuid::random()));
    service->cancelActiveDownload(Uuid::random());
    EXPECT_FALSE(gate->isOpen());
}

// A write that fails part-way (here the process's file size limit) ends the download with the
// system's reason while blocks are still queued behind it, and leaves no partial file.
TEST_F(ArtifactDownloadServiceTest, AFailedWriteEndsTheDownloadAndLeavesNoPartialFile) {
    // Twelve blocks of 256 KiB against a limit of three blocks and 1000 bytes: the fourth block
    // can be written only in part, and eight more come after it.
    const auto body = std::make_shared<const std::string>(bytesOfLength(12 * 262144));
    server.route("GET", "/big.zip", CannedResponse::shared(body));
    auto service = makeService();
    const auto request = requestFor("https://downloads.example.com/big.zip");
    const fs::path operationFolder = root / toLower(request.operationID.text());

    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    // Copies the old limits and lowers only the soft one. Leaving the hard limit alone lets the
    // process raise the soft limit again without privileges.
    struct rlimit limited = before;
    limited.rlim_cur = 3 * 262144 + 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The limit and the signal setting hold for the whole process, so they surround this one call.
    // Both are put back before the first check of the result, because a failed ASSERT leaves the
    // test at once and would carry them into later tests.
    const auto result = service->download(request, {}, {});
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previousHandler);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::fileSystemFailed);
    // The message must name the failed step, so the user learns that writing the file was the
    // trouble and not the server.
    EXPECT_NE(result.error().description().find("could not write"), std::string::npos) << result.error().description();
    EXPECT_TRUE(filesBelow(operationFolder).empty());
}

}  // namespace
}  // namespace tandrel
