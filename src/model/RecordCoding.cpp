/*
 * Shared helpers that move URLs, file locations and Base64 bytes between records and JSON text.
 * File locations are stored as file URLs and checked again on the way back. The optional readers
 * add only the case of the missing key and leave the rest to the required ones, so a value that is
 * present but malformed is an error, not an absence.
 */
#include "model/RecordCoding.h"

#include "base/Crypto.h"
#include "base/Text.h"

namespace tandrel {

namespace {

std::string at(const std::string& path) { return path.empty() ? std::string() : " (at " + path + ")"; }

// With the reader at "record" and the key "url", the path is "record.url" and the message ends in
// "(at record.url)."; at the top level the key stands alone.
JsonError corrupted(const std::string& message, const JsonReader& reader, std::string_view key) {
    std::string path = reader.path().empty() ? std::string(key) : reader.path() + "." + std::string(key);
    return JsonError{message + at(path) + ".", JsonError::Kind::dataCorrupted, path};
}

}  // namespace

std::string fileURLText(const std::filesystem::path& path) {
    std::string text = "file://";
    bool wroteSegment = false;
    for (const auto& segment : splitNonEmpty(path.string(), '/')) {
        text += '/';
        text += Url::percentEncodePathSegment(segment);
        wroteSegment = true;
    }
    if (!wroteSegment) text += '/';
    return text;
}

std::optional<std::filesystem::path> pathFromFileURLText(std::string_view text) {
    const auto url = Url::parse(text);
    if (!url || toLower(url->scheme()) != "file" || !url->hasAuthority()) return std::nullopt;
    const auto host = url->host();
    // A file URL naming another host is refused, since its path would otherwise be taken for a
    // local one.
    if (host && !host->empty() && toLower(*host) != "localhost") return std::nullopt;
    if (url->query() || url->fragment()) return std::nullopt;
    std::string path = url->path();
    if (path.empty() || path.front() != '/') return std::nullopt;
    // As urlPathText gives it, trimmed as text: the path is parsed into its components once.
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return std::filesystem::path(std::move(path));
}

std::string urlPathText(const std::filesystem::path& path) {
    // Works on the text alone: "/a//" becomes "/a", and the size test keeps "/" whole.
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::filesystem::path standardizedFilePath(const std::filesystem::path& path) {
    // The normal form of "/a/./b/../c/" is "/a/c/"; urlPathText then drops the last slash.
    return std::filesystem::path(urlPathText(path.lexically_normal()));
}

std::expected<Url, JsonError> requiredUrl(const JsonReader& reader, std::string_view key) {
    auto text = reader.required<std::string>(key);
    if (!text) return std::unexpected(std::move(text.error()));
    auto url = Url::parse(*text);
    if (!url) return std::unexpected(corrupted("Invalid URL string", reader, key));
    return std::move(*url);
}

std::expected<std::optional<Url>, JsonError> optionalUrl(const JsonReader& reader, std::string_view key) {
    if (!reader.has(key)) return std::optional<Url>{};
    auto url = requiredUrl(reader, key);
    if (!url) return std::unexpected(std::move(url.error()));
    return std::optional<Url>(std::move(*url));
}

std::expected<std::filesystem::path, JsonError> requiredFileLocation(const JsonReader& reader, std::string_view key) {
    auto text = reader.required<std::string>(key);
    if (!text) return std::unexpected(std::move(text.error()));
    auto path = pathFromFileURLText(*text);
    if (!path) return std::unexpected(corrupted("Invalid file URL string", reader, key));
    return std::move(*path);
}

std::expected<std::optional<std::filesystem::path>, JsonError> optionalFileLocation(const JsonReader& reader,
                                                                                    std::string_view key) {
    if (!reader.has(key)) return std::optional<std::filesystem::path>{};
    auto path = requiredFileLocation(reader, key);
    if (!path) return std::unexpected(std::move(path.error()));
    return std::optional<std::filesystem::path>(std::move(*path));
}

std::expected<std::optional<std::string>, JsonError> optionalBase64Bytes(const JsonReader& reader,
                                                                         std::string_view key) {
    auto text = reader.optional<std::string>(key);
    if (!text) return std::unexpected(std::move(text.error()));
    // An absent text gives an empty optional, while an empty text goes on to the decoder, so the
    // two stay distinct.
    if (!*text) return std::optional<std::string>{};
    auto bytes = base64DecodeStrict(**text);
    if (!bytes) return std::unexpected(corrupted("Invalid Base64 data", reader, key));
    return std::optional<std::string>(std::move(*bytes));
}

}  // namespace tandrel
