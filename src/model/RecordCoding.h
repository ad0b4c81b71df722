#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/Json.h"
#include "base/Expected.h"
#include "base/Url.h"

namespace tandrel {

// Shared pieces of the stored records' JSON forms: web addresses and file locations as absolute URL
// text, bytes as Base64 text.

// Local places (installed bundles) are held as paths and written as file URLs:
// "/Applications/Example App.app" is "file:///Applications/Example%20App.app".
std::string fileURLText(const std::filesystem::path& path);
// The path of a file URL ("file:" scheme, empty or "localhost" host, absolute path), percent
// escapes decoded and a trailing "/" removed. Absent for anything else.
std::optional<std::filesystem::path> pathFromFileURLText(std::string_view text);

// The path text a file URL reports: no trailing "/" (except for the root itself).
std::string urlPathText(const std::filesystem::path& path);
// The path with "." and ".." components and repeated separators removed and no trailing "/";
// symbolic links are not resolved.
std::filesystem::path standardizedFilePath(const std::filesystem::path& path);

std::expected<Url, JsonError> requiredUrl(const JsonReader& reader, std::string_view key);
std::expected<std::optional<Url>, JsonError> optionalUrl(const JsonReader& reader, std::string_view key);
std::expected<std::filesystem::path, JsonError> requiredFileLocation(const JsonReader& reader, std::string_view key);
std::expected<std::optional<std::filesystem::path>, JsonError> optionalFileLocation(const JsonReader& reader,
                                                                                    std::string_view key);
// Bytes written as strict Base64 text.
std::expected<std::optional<std::string>, JsonError> optionalBase64Bytes(const JsonReader& reader,
                                                                         std::string_view key);

inline void setUrl(JsonWriter& writer, std::string_view key, const std::optional<Url>& url) {
    if (url) writer.set(key, url->absoluteString());
}
inline void setFileLocation(JsonWriter& writer, std::string_view key, const std::filesystem::path& path) {
    writer.set(key, fileURLText(path));
}

}  // namespace tandrel
