/*
 * Writes a relaunch request as seven command-line entries and reads such entries back. The two
 * directions agree by position alone, so the order in arguments() and the indexes in parse() have
 * to change together. Paths are normalised on writing only; parse() checks the numbers, UUIDs,
 * version and build before it fills a request.
 */
#include "shared/SelfUpdateRelaunchRequest.h"

#include <limits>

#include "base/Regex.h"
#include "base/Text.h"

namespace tandrel {

namespace {

// Changes ASCII letters only, whatever the locale, which is enough for the hexadecimal digits of a
// UUID.
std::string lowerCase(std::string text) {
    for (char& character : text)
        if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
    return text;
}

std::string standardized(const std::filesystem::path& path) { return standardizedBundlePath(path).string(); }

}  // namespace

// Works on the text of the path alone and does not follow symbolic links: "/A/./Old/../Foo.app/"
// becomes "/A/Foo.app". The root "/" keeps its slash.
std::filesystem::path standardizedBundlePath(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path absolute = path.is_absolute() ? path : std::filesystem::absolute(path, error);
    std::string text = absolute.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::vector<std::string> SelfUpdateRelaunchRequest::arguments() const {
    return {std::to_string(parentProcessIdentifier),
            standardized(applicationURL),
            standardized(backupURL),
            lowerCase(transactionID.text()),
            lowerCase(acknowledgementNonce.text()),
            expectedVersion,
            expectedBuild};
}

std::optional<SelfUpdateRelaunchRequest> SelfUpdateRelaunchRequest::parse(const std::vector<std::string>& entries) {
    if (entries.size() != 7) return std::nullopt;
    // Accepts "1.2.3" and "1.2.3-beta.1"; refuses "1.2" and "1.2.3-".
    static const Regex versionPattern = Regex::fromLiteral(R"(^\d+\.\d+\.\d+(?:-[0-9A-Za-z][0-9A-Za-z.-]*)?$)");
    // Accepts "42"; refuses "0" and "042".
    static const Regex buildPattern = Regex::fromLiteral(R"(^[1-9]\d*$)");

    const std::optional<std::int64_t> parent = parseInt64(entries[0]);
    // The upper bound makes the narrowing cast below lossless, and the lower one excludes 0,
    // negative numbers and process 1, which is never an ordinary parent application.
    if (!parent || *parent > std::numeric_limits<std::int32_t>::max() || *parent <= 1) return std::nullopt;
    const std::optional<Uuid> transaction = Uuid::parse(entries[3]);
    const std::optional<Uuid> nonce = transaction ? Uuid::parse(entries[4]) : std::nullopt;
    if (!transaction || !nonce) return std::nullopt;
    if (!versionPattern.find(entries[5]) || !buildPattern.find(entries[6])) return std::nullopt;

    SelfUpdateRelaunchRequest request;
    request.parentProcessIdentifier = static_cast<std::int32_t>(*parent);
    request.applicationURL = entries[1];
    request.backupURL = entries[2];
    request.transactionID = *transaction;
    request.acknowledgementNonce = *nonce;
    request.expectedVersion = entries[5];
    request.expectedBuild = entries[6];
    return request;
}

}  // namespace tandrel
