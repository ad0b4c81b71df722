/*
 * Works out, before any download, what an update should deliver. The steps of make depend on each
 * other in order: the payload gives the action, the action gives the address, the address's
 * extension gives the container type, and action and container together give the strategy unless
 * the source's policy sets one. The architecture starts from requiredArchitecture and can then be
 * replaced by the hint of the artifact candidate that has the plan's address. toJson and fromJson
 * store a finished plan and recompute nothing.
 */
#include "model/DownloadPlan.h"

#include "model/RecordCoding.h"
#include "model/UpdateActionInstallStrategy.h"
#include "model/UpdateSourceAdapterRegistry.h"

namespace tandrel {

namespace {

bool isIntelOnly(const BinarySlices& slices) { return slices.x86_64 && !slices.arm64; }

// An App Store action has no address even when the update carries a download address; the other
// actions without an address of their own fall back to the update's.
std::optional<Url> planURL(const UpdateAction& action, const AppUpdateInfo& update) {
    if (const auto* download = std::get_if<UpdateAction::DownloadAndInstall>(&action.value)) return download->url;
    if (const auto* website = std::get_if<UpdateAction::OpenWebsite>(&action.value)) return website->url;
    if (action.kind() == UpdateAction::Kind::appStore) return std::nullopt;
    return update.downloadURL;  // Homebrew command, Sparkle app and manual update
}

std::string bundleName(const std::filesystem::path& location) {
    // filename() is empty for a path that ends in a slash, so "/Applications/Foo.app/" is first
    // cut to "/Applications/Foo.app" and then gives "Foo.app". The size test stops the loop at a
    // lone "/".
    std::string text = location.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return std::filesystem::path(text).filename().string();
}

}  // namespace

CPUArchitecture requiredArchitecture(const AppInstallation& installation,
                                     const std::optional<BinarySlices>& installedSlices,
                                     const ArchitectureContext& context, const ArchitectureOverrideReading& defaults) {
    if (auto forced = architectureOverride(installation.bundleIdentifier, defaults)) return *forced;
    if (context.hostArch == CPUArchitecture::arm64 && installedSlices && isIntelOnly(*installedSlices))
        return CPUArchitecture::x86_64;
    return context.preferredArch;
}

DownloadPlan DownloadPlan::make(const AppUpdateInfo& update, const AppInstallation& installation,
                                const ArchitectureContext& context, const ArchitectureOverrideReading& defaults,
                                const BinarySliceTools& tools) {
    const BinarySlices installedSlices = AppInstallation::resolvedIdentity(installation, tools).detectedBinaryArchitectures;
    const CPUArchitecture baseArch = requiredArchitecture(installation, installedSlices, context, defaults);

    const UpdateAction action =
        UpdateSourceAdapterRegistry::updateAction(update.providerIdentifier, update.actionPayload);
    DownloadPlan plan;
    plan.url = planURL(action, update);
    plan.expectedContainerType = artifactTypeFromExtension(plan.url ? plan.url->pathExtension() : std::string());

    const AppSourceType source = UpdateSourceAdapterRegistry::sourceType(update.providerIdentifier, AppSourceType::custom);
    // Inside this member function the plain name installStrategy would find the field, so the free
    // function is called with its namespace. Its result is computed even when the policy's
    // override is then used.
    plan.installStrategy = UpdateSourceAdapterRegistry::installStrategyOverride(source).value_or(
        tandrel::installStrategy(action, plan.expectedContainerType));
    // With openApp the list of checks stays empty; every other strategy, brewUpgrade included,
    // gets both checks.
    if (plan.installStrategy != InstallStrategy::openApp)
        plan.verificationSteps = {ArtifactVerificationStep::verifyAppBundle, ArtifactVerificationStep::verifyArchitecture};

    std::optional<UpdateArtifactCandidate> selected;
    // Only a candidate with the plan's own address may decide the architecture, since the hint of
    // another artifact says nothing about this one. The first match wins; without a match the base
    // architecture stands.
    for (UpdateArtifactCandidate& candidate : updateArtifactCandidates(installation, update)) {
        if (candidate.url == plan.url) {
            selected = std::move(candidate);
            break;
        }
    }
    // For example, an Intel-only app on an arm64 host, with no override, starts at x86_64. A
    // matching candidate hinted arm64 changes that to arm64, while one hinted unknown leaves
    // x86_64.
    plan.expectedArch = baseArch;
    if (selected) {
        switch (selected->archHint) {
            case ArtifactArchHint::arm64: plan.expectedArch = CPUArchitecture::arm64; break;
            case ArtifactArchHint::x86_64: plan.expectedArch = CPUArchitecture::x86_64; break;
            // A universal artifact runs natively: neither the override nor the Intel-only rule applies.
            case ArtifactArchHint::universal2: plan.expectedArch = context.preferredArch; break;
            case ArtifactArchHint::unknown: break;
        }
    }
    plan.expectedAppBundleName = bundleName(installation.installLocation);
    return plan;
}

void DownloadPlan::toJson(JsonWriter& writer) const {
    setUrl(writer, "url", url);
    writer.set("expectedContainerType", expectedContainerType);
    writer.set("expectedAppBundleName", expectedAppBundleName);
    writer.set("expectedArch", expectedArch);
    writer.set("installStrategy", installStrategy);
    writer.set("verificationSteps", verificationSteps);
}

std::expected<DownloadPlan, JsonError> DownloadPlan::fromJson(const JsonReader& reader) {
    TANDREL_TRY_ASSIGN(url, optionalUrl(reader, "url"));
    TANDREL_TRY_ASSIGN(container, reader.required<ArtifactType>("expectedContainerType"));
    TANDREL_TRY_ASSIGN(bundleName, reader.optional<std::string>("expectedAppBundleName"));
    TANDREL_TRY_ASSIGN(arch, reader.optional<CPUArchitecture>("expectedArch"));
    TANDREL_TRY_ASSIGN(strategy, reader.required<InstallStrategy>("installStrategy"));
    TANDREL_TRY_ASSIGN(steps, reader.required<std::vector<ArtifactVerificationStep>>("verificationSteps"));
    DownloadPlan plan;
    plan.url = std::move(url);
    plan.expectedContainerType = container;
    plan.expectedAppBundleName = std::move(bundleName);
    plan.expectedArch = arch;
    plan.installStrategy = strategy;
    plan.verificationSteps = std::move(steps);
    return plan;
}

}  // namespace tandrel
