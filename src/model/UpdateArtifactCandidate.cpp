/*
 * Builds artifact candidates from download URLs and carries them through two separate encodings.
 * fromURL guesses architecture, variant and container from the URL. payloadEntry and
 * fromPayloadEntry convert to and from a flat map of strings, which encodeList and decodeList wrap
 * as a JSON array; toJson and fromJson use a typed form with other key names, such as "archHint"
 * instead of "arch". The two encodings are not interchangeable.
 */
#include "model/UpdateArtifactCandidate.h"

#include "base/Text.h"
#include "model/AppInstallation.h"
#include "model/RecordCoding.h"

namespace tandrel {

namespace {

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
    for (const auto needle : needles)
        if (text.find(needle) != std::string_view::npos) return true;
    return false;
}

// The size test must come first: with a shorter text the unsigned subtraction would wrap and
// substr would throw.
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The pointer refers into the map, so it is valid only while the entry lives and the element stays
// in it; null means the key is absent, while an empty value still gives a pointer.
const std::string* valueAt(const std::map<std::string, std::string>& entry, const char* key) {
    const auto found = entry.find(key);
    return found == entry.end() ? nullptr : &found->second;
}

}  // namespace

// The order of the tests decides names that mention several architectures:
// "app-universal-arm64.zip" gives universal2, and "app-arm64-x64.zip" gives arm64.
ArtifactArchHint inferArtifactArchHint(std::string_view text) {
    const std::string lower = toLower(text);
    if (containsAny(lower, {"universal2", "universal"})) return ArtifactArchHint::universal2;
    if (containsAny(lower, {"arm64", "aarch64", "apple-silicon", "apple_silicon", "applesilicon"}))
        return ArtifactArchHint::arm64;
    if (containsAny(lower, {"x86_64", "amd64", "intel", "x64"})) return ArtifactArchHint::x86_64;
    return ArtifactArchHint::unknown;
}

ArtifactType inferArtifactType(const Url& url) {
    const std::string name = toLower(url.lastPathComponent());
    // Compound suffixes are tested on the whole name because an extension holds only the part
    // after the last dot, which for "app.tar.gz" would be "gz".
    for (const auto suffix : {".tar.gz", ".tgz", ".tbz", ".tbz2"})
        if (endsWith(name, suffix)) return ArtifactType::tar;
    return artifactTypeFromExtension(url.pathExtension());
}

UpdateArtifactCandidate UpdateArtifactCandidate::fromURL(const Url& url) {
    const std::string name = toLower(url.lastPathComponent());
    UpdateArtifactCandidate candidate;
    candidate.identifier = url.absoluteString();
    candidate.url = url;
    // Only the file name is searched, so a directory does not count: ".../arm64/App.dmg" gives
    // unknown.
    candidate.archHint = inferArtifactArchHint(name);
    candidate.variantHint = detectReleaseChannelToken(name);
    candidate.containerType = inferArtifactType(url);
    return candidate;
}

std::map<std::string, std::string> UpdateArtifactCandidate::payloadEntry() const {
    std::map<std::string, std::string> entry{
        {"identifier", identifier},
        {"arch", std::string(rawValue(archHint))},
        {"container", std::string(rawValue(containerType))},
    };
    // Absent optionals leave their key out instead of writing an empty text, which
    // fromPayloadEntry would read back as a present variant or digest.
    if (url) entry["url"] = url->absoluteString();
    if (variantHint) entry["variant"] = *variantHint;
    if (expectedByteCount) entry["expectedByteCount"] = std::to_string(*expectedByteCount);
    if (expectedSHA256) entry["expectedSHA256"] = *expectedSHA256;
    return entry;
}

std::optional<UpdateArtifactCandidate> UpdateArtifactCandidate::fromPayloadEntry(
    const std::map<std::string, std::string>& entry) {
    const std::string* identifier = valueAt(entry, "identifier");
    if (identifier == nullptr || identifier->empty()) return std::nullopt;
    UpdateArtifactCandidate candidate;
    candidate.identifier = *identifier;
    if (const std::string* url = valueAt(entry, "url")) candidate.url = Url::parse(*url);
    const std::string* arch = valueAt(entry, "arch");
    candidate.archHint = arch ? enumFromRawValue<ArtifactArchHint>(*arch).value_or(ArtifactArchHint::unknown)
                              : ArtifactArchHint::unknown;
    const std::string* container = valueAt(entry, "container");
    std::optional<ArtifactType> type = container ? artifactTypeFromRaw(*container) : std::nullopt;
    // A missing or unrecognised container falls back to the URL's extension, and to unknown
    // without a URL. Both branches yield a type, so the dereference below has a value.
    if (!type) type = candidate.url ? artifactTypeFromExtension(candidate.url->pathExtension()) : ArtifactType::unknown;
    candidate.containerType = *type;
    if (const std::string* variant = valueAt(entry, "variant")) candidate.variantHint = *variant;
    if (const std::string* count = valueAt(entry, "expectedByteCount")) candidate.expectedByteCount = parseInt64(*count);
    if (const std::string* digest = valueAt(entry, "expectedSHA256")) candidate.expectedSHA256 = *digest;
    return candidate;
}

std::optional<std::string> UpdateArtifactCandidate::encodeList(const std::vector<UpdateArtifactCandidate>& candidates) {
    if (candidates.empty()) return std::nullopt;
    nlohmann::json array = nlohmann::json::array();
    // Uses payloadEntry, not toJson, because decodeList accepts string values only; the byte count
    // is therefore written as decimal text.
    for (const auto& candidate : candidates) array.push_back(candidate.payloadEntry());
    auto text = encodeJson(array);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// A malformed structure rejects the whole list, while an entry without an identifier drops only
// itself. [{"identifier":"a"},{"arch":"arm64"}] gives one candidate, but a numeric
// "expectedByteCount" in either object gives none. "[]" gives an empty list, not none.
std::optional<std::vector<UpdateArtifactCandidate>> UpdateArtifactCandidate::decodeList(std::string_view text) {
    auto parsed = parseJson(text);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    std::vector<UpdateArtifactCandidate> candidates;
    for (const auto& element : *parsed) {
        if (!element.is_object()) return std::nullopt;
        std::map<std::string, std::string> entry;
        for (const auto& [key, value] : element.items()) {
            if (!value.is_string()) return std::nullopt;
            entry.emplace(key, value.get<std::string>());
        }
        if (auto candidate = fromPayloadEntry(entry)) candidates.push_back(std::move(*candidate));
    }
    return candidates;
}

void UpdateArtifactCandidate::toJson(JsonWriter& writer) const {
    writer.set("identifier", identifier);
    setUrl(writer, "url", url);
    writer.set("archHint", archHint)
        .set("variantHint", variantHint)
        .set("containerType", containerType)
        .set("expectedByteCount", expectedByteCount)
        .set("expectedSHA256", expectedSHA256);
}

// Stricter than fromPayloadEntry: archHint and containerType are required here, with no fallback
// to unknown or to the URL's extension.
std::expected<UpdateArtifactCandidate, JsonError> UpdateArtifactCandidate::fromJson(const JsonReader& reader) {
    TANDREL_TRY_ASSIGN(identifier, reader.required<std::string>("identifier"));
    TANDREL_TRY_ASSIGN(url, optionalUrl(reader, "url"));
    TANDREL_TRY_ASSIGN(archHint, reader.required<ArtifactArchHint>("archHint"));
    TANDREL_TRY_ASSIGN(variantHint, reader.optional<std::string>("variantHint"));
    TANDREL_TRY_ASSIGN(containerType, reader.required<ArtifactType>("containerType"));
    TANDREL_TRY_ASSIGN(expectedByteCount, reader.optional<std::int64_t>("expectedByteCount"));
    TANDREL_TRY_ASSIGN(expectedSHA256, reader.optional<std::string>("expectedSHA256"));
    // The initialisers are positional and must follow the field order of the struct. Swapping
    // variantHint and expectedSHA256 would still compile, as both are optional strings.
    return UpdateArtifactCandidate{std::move(identifier),  std::move(url),     archHint,
                                   std::move(variantHint), containerType,      expectedByteCount,
                                   std::move(expectedSHA256)};
}

}  // namespace tandrel
