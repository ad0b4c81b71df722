#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/AppInstallation.h"
#include "model/AppSourceType.h"
#include "model/AppUpdateInfo.h"
#include "model/UpdateSourceAdapterDescriptor.h"
#include "model/UpdateArtifactCandidate.h"

namespace tandrel {

// Update actions derived from a candidate's action payload under its source's action policy, and
// the artifact candidates a payload carries. Payload entries are matched by exact key and used as
// stored; a value that does not parse counts as missing. Nothing here fails.

using ActionPayload = std::map<std::string, std::string>;

namespace UpdateSourceAdapterRegistry {

// The action of a candidate by the action policy of its provider identifier.
UpdateAction updateAction(const std::optional<std::string>& providerIdentifier, const ActionPayload& payload);

// Always the App Store action; its identifier is "appStoreID" read as a signed 64-bit decimal.
UpdateAction appStoreAction(const ActionPayload& payload);
// "tableauMaintenance" "true", then a vendor-updater rule (manual update); then "downloadURL",
// "websiteURL", a "token" that is neither empty nor "unknown"; otherwise a manual update.
UpdateAction homebrewAction(const ActionPayload& payload);
// "downloadURL", then "websiteURL", otherwise a manual update.
UpdateAction downloadOrWebsiteAction(const ActionPayload& payload);

// The payload entries that describe an action under a policy; updateAction reads them back into
// the same action under the same policy.
ActionPayload actionPayload(const UpdateAction& action, UpdateSourceAdapterActionPolicy policy);

// The provider identifier and payload stamped on an application whose source was discovered; the
// extra entries replace entries of the same key.
std::pair<std::optional<std::string>, ActionPayload> discoveredSourceMetadata(AppSourceType type,
                                                                              const UpdateAction& action,
                                                                              const ActionPayload& extra);

// The candidates an update's payload records: a non-empty "artifactCandidates" list, else for a
// Sparkle source the non-delta entries of "sparkleEnclosures". None otherwise; never an empty list.
std::optional<std::vector<UpdateArtifactCandidate>> artifactCandidates(const AppUpdateInfo& update);

// The "sparkleEnclosures" payload text: a JSON array of objects whose values are all strings.
std::optional<std::vector<UpdateArtifactCandidate>> sparkleEnclosureCandidates(const std::optional<std::string>& text);
// One enclosure object ("url", "delta", "arch"); none without a URL or for a delta.
std::optional<UpdateArtifactCandidate> sparkleEnclosureCandidate(const ActionPayload& object);

}  // namespace UpdateSourceAdapterRegistry

// The hint of an enclosure's "arch" text, by substrings of the lower-cased text: "universal", then
// "arm" or "aarch64", then "x86", "intel" or "amd64". None for no text, an empty one, or none of
// these ("x64" alone names nothing here).
std::optional<ArtifactArchHint> artifactArchitectureHint(const std::optional<std::string>& text);

// Every artifact candidate of an update for an installation: the payload's own list when it has
// one, otherwise the one candidate its action implies (the download URL, "brew://" + the cask
// token, or the update's download URL), or none at all.
std::vector<UpdateArtifactCandidate> updateArtifactCandidates(const AppInstallation& installation,
                                                              const AppUpdateInfo& update);

}  // namespace tandrel
