#include "shared/PrivilegedApplicationBundleRequest.h"

#include <nlohmann/json.hpp>

#include "base/Json.h"

namespace tandrel {

namespace {

std::string_view withoutTrailingSlashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

// The last path component ("Foo.app" of "/Applications/Foo.app/").
std::string_view lastComponent(std::string_view path) {
    path = withoutTrailingSlashes(path);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The path without its last component ("/Applications" of "/Applications/Foo.app").
std::string_view folderOf(std::string_view path) {
    path = withoutTrailingSlashes(path);
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// The folder with "." and ".." resolved as text; symbolic links are kept.
std::string standardizedFolder(std::string_view path) {
    std::string folder = std::filesystem::path(folderOf(path)).lexically_normal().native();
    return std::string(withoutTrailingSlashes(folder));
}

// A component's extension and its name without it, as file names treat them: "Foo.app" has
// "app", "Foo" and ".hidden" have none.
std::string_view extensionOf(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

std::string_view withoutExtension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

std::string asciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// "." + the application's name without extension + ".tandrel-last-known-good".
std::string backupBaseName(std::string_view application) {
    return "." + std::string(withoutExtension(lastComponent(application))) +
           std::string(ApplicationBundleBackupPolicy::marker);
}

}  // namespace

std::string_view privilegedApplicationBundleMutationRawValue(PrivilegedApplicationBundleMutation mutation) {
    return enumRawValue(mutation);
}

std::optional<PrivilegedApplicationBundleMutation> privilegedApplicationBundleMutationFromRawValue(std::string_view raw) {
    return enumFromRawValue<PrivilegedApplicationBundleMutation>(raw);
}

PrivilegedApplicationBundleRequest::PrivilegedApplicationBundleRequest(
    PrivilegedApplicationBundleMutation mutation, const std::filesystem::path& source,
    const std::optional<std::filesystem::path>& related)
    : protocolVersion(currentProtocolVersion),
      mutation(mutation),
      sourcePath(source.native()),
      relatedPath(related ? std::optional<std::string>(related->native()) : std::nullopt) {}

std::expected<std::string, JsonError> PrivilegedApplicationBundleRequest::encodedJSON() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["protocolVersion"] = protocolVersion;
    object["mutation"] = std::string(privilegedApplicationBundleMutationRawValue(mutation));
    object["sourcePath"] = sourcePath;
    if (relatedPath) object["relatedPath"] = *relatedPath;
    try {
        return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(JsonError{std::string("The request could not be encoded: ") + error.what(),
                                         JsonError::Kind::notEncodable, {}});
    }
}

std::expected<PrivilegedApplicationBundleRequest, JsonError> PrivilegedApplicationBundleRequest::fromJson(
    const JsonReader& reader) {
    auto version = reader.required<std::int64_t>("protocolVersion");
    if (!version) return std::unexpected(version.error());
    auto mutation = reader.required<PrivilegedApplicationBundleMutation>("mutation");
    if (!mutation) return std::unexpected(mutation.error());
    auto source = reader.required<std::string>("sourcePath");
    if (!source) return std::unexpected(source.error());
    auto related = reader.optional<std::string>("relatedPath");
    if (!related) return std::unexpected(related.error());

    PrivilegedApplicationBundleRequest request;
    request.protocolVersion = *version;
    request.mutation = *mutation;
    request.sourcePath = std::move(*source);
    request.relatedPath = std::move(*related);
    return request;
}

std::expected<PrivilegedApplicationBundleRequest, JsonError> PrivilegedApplicationBundleRequest::decodeJSON(
    std::string_view data) {
    return decodeRecordText<PrivilegedApplicationBundleRequest>(data, DateEncoding::secondsSince2001);
}

namespace ApplicationBundleBackupPolicy {

std::filesystem::path backupURL(const std::filesystem::path& application, const Uuid& transactionID) {
    const std::string_view path = application.native();
    const std::string name = backupBaseName(path) + "-" + asciiLower(transactionID.text()) + ".app";
    const std::string_view folder = folderOf(path);
    if (folder.empty()) return std::filesystem::path(name);
    return std::filesystem::path(std::string(folder)) / name;
}

bool isBackup(const std::filesystem::path& candidate, const std::filesystem::path& application) {
    const std::string_view candidatePath = candidate.native();
    const std::string_view applicationPath = application.native();
    if (standardizedFolder(candidatePath) != standardizedFolder(applicationPath)) return false;
    if (asciiLower(extensionOf(lastComponent(applicationPath))) != "app") return false;

    const std::string base = backupBaseName(applicationPath);
    const std::string_view name = lastComponent(candidatePath);
    if (name == base + ".app") return true;
    if (!name.starts_with(base + "-")) return false;
    if (extensionOf(name) != "app") return false;
    const std::string_view identifier = withoutExtension(name).substr(base.size() + 1);
    const auto uuid = Uuid::parse(identifier);
    return uuid && asciiLower(uuid->text()) == identifier;
}

std::optional<std::filesystem::path> keptAsideApplication(const std::filesystem::path& candidate) {
    const std::string_view path = candidate.native();
    const std::string_view name = lastComponent(path);
    if (!name.starts_with(".") || extensionOf(name) != "app") return std::nullopt;
    const std::string_view stem = withoutExtension(name).substr(1);
    const auto marker = stem.rfind(keptMarker);
    if (marker == std::string_view::npos || marker == 0) return std::nullopt;
    const std::string_view identifier = stem.substr(marker + keptMarker.size());
    if (identifier.size() != 8 || identifier.find_first_not_of("0123456789abcdef") != std::string_view::npos)
        return std::nullopt;
    const std::string application = std::string(stem.substr(0, marker)) + ".app";
    const std::string_view folder = folderOf(path);
    if (folder.empty()) return std::filesystem::path(application);
    return std::filesystem::path(std::string(folder)) / application;
}

}  // namespace ApplicationBundleBackupPolicy

}  // namespace tandrel
