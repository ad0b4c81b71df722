#include "library/AppBundleReader.h"

#include <sys/stat.h>

#include <system_error>

#include "base/Dates.h"
#include "platform/BundleExecutable.h"
#include "model/UpdateSourceAdapterDescriptor.h"
#include "base/Log.h"

namespace tandrel {

namespace {

constexpr std::string_view kCategory = "AppDiscovery";

}  // namespace

std::string fallbackVersionString(std::string_view marketingVersion, const std::optional<std::string>& build) {
    return VersionInfo(marketingVersion, build).displayVersion;
}

std::string bundleDisplayName(const std::filesystem::path& bundle) {
    std::string name = bundle.filename().string();
    if (name.empty()) name = bundle.parent_path().filename().string();  // a path ending in "/"
    if (name.ends_with(".app")) name.resize(name.size() - 4);
    return name;
}

AppBundleReader::AppBundleReader(const AppSourceClassifier& classifier, const AppBundleAccess& access)
    : classifier_(classifier), access_(access) {}

std::optional<std::filesystem::path> AppBundleReader::wrappedIOSAppInfo(const std::filesystem::path& bundle) {
    const auto wrapper = bundle / "WrappedBundle";
    struct stat info {};
    if (::lstat(wrapper.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return std::nullopt;

    std::error_code error;
    const auto resolved = std::filesystem::canonical(wrapper, error);
    if (error || !std::filesystem::exists(resolved / "Info.plist", error)) return std::nullopt;

    writeLog([&] { return "Detected wrapped iOS app: " + bundle.filename().string() + " \u2192 " + resolved.string(); },
             UpdateLogLevel::debug, kCategory);
    return resolved;
}

std::optional<AppInstallation> AppBundleReader::readApplication(const std::filesystem::path& bundle,
                                                                const AppInstallation* earlier,
                                                                std::stop_token stop) const {
    const std::string lastComponent = bundle.filename().string();

    // The bundle's stamps are taken before its Info.plist is read: a write after them changes
    // them, so a memo never pairs stamps with older contents than they stand for.
    const double stampedAt = access_.now();
    const std::optional<BundleFileStamps> stamps = BundleFileStamps::of(bundle);

    // A bundle without Contents/Info.plist may be a wrapped iOS application; that is looked for
    // only once the read found nothing there.
    auto plist = access_.readInfoPlist(bundle / "Contents/Info.plist");
    bool wrapped = false;
    std::error_code error;
    if (!plist && !std::filesystem::exists(bundle / "Contents/Info.plist", error)) {
        if (auto inner = wrappedIOSAppInfo(bundle)) {
            plist = access_.readInfoPlist(*inner / "Info.plist");
            wrapped = true;
        }
    }

    const PropertyList::Dictionary* info = plist ? plist->asDictionary() : nullptr;
    if (!info) {
        writeLog([&] { return "Skipped " + lastComponent + " because of plist parsing failure"; }, UpdateLogLevel::debug, kCategory);
        return std::nullopt;
    }

    const std::string name = bundleDisplayName(bundle);

    const auto identifierEntry = info->find("CFBundleIdentifier");
    const std::string* identifier = identifierEntry == info->end() ? nullptr : identifierEntry->second.asString();
    if (!identifier || identifier->empty()) {
        writeLog([&] { return "Skipped " + lastComponent + " because of empty CFBundleIdentifier"; }, UpdateLogLevel::debug, kCategory);
        return std::nullopt;
    }

    const InfoPlistVersions versions = readInfoPlistVersions(*info);
    // The bundle itself is looked at once: its date, and whether it is a link for the Homebrew test.
    const auto status = access_.bundleStatus(bundle);
    const AppSourceType source =
        wrapped ? AppSourceType::appStore
                : classifier_.classifyInitialProvider(bundle, *info, status ? std::optional<bool>(status->symbolicLink) : std::nullopt);

    InstalledAppIdentity identity;
    identity.bundlePath = bundle;
    identity.bundleIdentifier = *identifier;
    identity.versionInfo = VersionInfo(versions.version, versions.build);
    // A wrapped iOS application has no Contents/Info.plist, so no main executable to read. The
    // executable is stamped before its architectures are read, so that a memo never pairs a
    // stamp with older contents than it stands for.
    std::optional<FileStamp> executableStamp;
    if (!wrapped) {
        const std::optional<std::string> executable = bundleMainExecutableCandidateText(bundle, *plist);
        if (executable) executableStamp = FileStamp::of(*executable);
        const BundleReadMemo* memo =
            earlier && earlier->identity && earlier->readMemo.memo ? &*earlier->readMemo.memo : nullptr;
        if (memo && earlier->installLocation == bundle && memo->executableUnchanged(executableStamp)) {
            identity.detectedBinaryArchitectures = earlier->identity->detectedBinaryArchitectures;
        } else {
            identity.detectedBinaryArchitectures = access_.executableArchitectures(bundle, *plist, stop);
            if (stop.stop_requested()) return std::nullopt;
        }
    }
    const ProductFamily family = detectProductFamily(*identifier, name);
    identity.productFamily = family.family;
    identity.variant = family.variant;

    const double modified = status ? status->modified : nowSince1970();
    std::string currentVersion = identity.versionInfo.displayVersion;

    AppInstallation installation = AppInstallation::make(
        std::nullopt, name, *identifier, std::move(currentVersion), versions.build, bundle, std::move(identity),
        std::nullopt, UpdateSourceAdapterRegistry::assignedProviderIdentifier(source), HomebrewStatus::unknown(),
        modified, std::nullopt);
    if (stamps && !wrapped) installation.readMemo.memo = BundleReadMemo::make(*stamps, stampedAt, *plist, executableStamp);
    return installation;
}

}  // namespace tandrel
