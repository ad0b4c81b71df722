#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/JsonError.h"
#include "base/Url.h"
#include "model/ArtifactType.h"

namespace tandrel {

// The processor architecture an artifact is built for. Stored as its raw value.
enum class ArtifactArchHint { arm64, x86_64, universal2, unknown };

template <>
struct JsonEnumCases<ArtifactArchHint> {
    static constexpr std::string_view typeName = "ArtifactArchHint";
    static constexpr std::array cases = {
        std::pair{ArtifactArchHint::arm64, std::string_view("arm64")},
        std::pair{ArtifactArchHint::x86_64, std::string_view("x86_64")},
        std::pair{ArtifactArchHint::universal2, std::string_view("universal2")},
        std::pair{ArtifactArchHint::unknown, std::string_view("unknown")},
    };
};

inline std::string_view rawValue(ArtifactArchHint hint) { return enumRawValue(hint); }

// The hint of a file name or URL text: plain substring tests on the lower-cased text, first match
// wins: "universal2"/"universal"; "arm64", "aarch64", "apple-silicon", "apple_silicon",
// "applesilicon"; "x86_64", "amd64", "intel", "x64"; otherwise unknown.
ArtifactArchHint inferArtifactArchHint(std::string_view text);

// The container type of a download URL: tar when the lower-cased last path component ends in
// ".tar.gz", ".tgz", ".tbz" or ".tbz2"; otherwise the type of the path extension.
ArtifactType inferArtifactType(const Url& url);

// One concrete thing that could carry an update: a downloadable file, or a Homebrew cask
// ("brew://<token>", no URL).
struct UpdateArtifactCandidate {
    std::string identifier;
    std::optional<Url> url;
    ArtifactArchHint archHint = ArtifactArchHint::unknown;
    std::optional<std::string> variantHint;
    ArtifactType containerType = ArtifactType::unknown;
    std::optional<std::int64_t> expectedByteCount;
    std::optional<std::string> expectedSHA256;

    bool operator==(const UpdateArtifactCandidate&) const = default;

    // The candidate of a bare download URL: identifier = its text, hints from the last path
    // component, container from inferArtifactType, no size or digest.
    static UpdateArtifactCandidate fromURL(const Url& url);

    // The flat, all-text form of one element of the "artifactCandidates" payload list.
    std::map<std::string, std::string> payloadEntry() const;
    // None when "identifier" is missing or empty; unparsable fields read as absent or unknown.
    static std::optional<UpdateArtifactCandidate> fromPayloadEntry(const std::map<std::string, std::string>& entry);

    // The payload text of a list (a compact JSON array of payload entries); none for an empty list
    // or a list that cannot be encoded.
    static std::optional<std::string> encodeList(const std::vector<UpdateArtifactCandidate>& candidates);
    // None unless the text is a JSON array of objects whose values are all strings; entries that
    // yield no candidate are skipped.
    static std::optional<std::vector<UpdateArtifactCandidate>> decodeList(std::string_view text);

    // The keyed form: keys are the field names; identifier, archHint and containerType required.
    void toJson(JsonWriter& writer) const;
    static std::expected<UpdateArtifactCandidate, JsonError> fromJson(const JsonReader& reader);
};


}  // namespace tandrel
