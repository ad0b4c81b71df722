/*
 * Checks applications that carry Keystone keys in their Info.plist by posting an Omaha XML request
 * to the address named there. canHandle decides whether an application belongs here;
 * checkForUpdate then reads the plist afresh, sends the request, parses the reply and fills an
 * UpdateInfo whose payload carries product, endpoint and package details. makeCandidate and
 * makeExecutionPlan pass their input on to the shared plan builder. A transport failure or an
 * unacceptable address is an error, whereas missing keys, a status other than 200 or an unusable
 * reply gives an empty answer.
 */
#include "sources/GoogleUpdateProvider.h"

#include <chrono>
#include <limits>
#include <utility>

#include "base/Crypto.h"
#include "base/PropertyList.h"
#include "base/RequiredDependency.h"
#include "base/Text.h"
#include "base/Uuid.h"
#include "model/AppSourceType.h"
#include "model/UpdatePayloadKey.h"
#include "model/UpdateSourceAdapterDescriptor.h"
#include "model/VersionComparator.h"
#include "model/PlanURLRules.h"
#include "base/Log.h"

namespace tandrel {
namespace {

// Escapes the five XML special characters for use in attribute values.
std::string xmlEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input means that the ampersands of the inserted entities are not escaped a
    // second time.
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

std::optional<PropertyList> readInfoPlist(const AppInstallation& app) {
    auto plist = readPropertyListFile(app.installLocation / "Contents" / "Info.plist");
    // A root that is not a dictionary is treated like a missing file, so callers can look up keys
    // without checking the type first.
    if (!plist || plist->asDictionary() == nullptr) return std::nullopt;
    return std::move(*plist);
}

// A debug line's text, or what builds it: the lines written for each application are built only
// when debug lines are written.
template <class Message>
void logDebug(Message&& message) {
    writeLog(std::forward<Message>(message), UpdateLogLevel::debug, GoogleUpdateProvider::logCategory);
}

ProviderError transportError(const HttpError& error) { return UpdateProviderError::networkError(error); }

}  // namespace

// ---- package address ----

bool isSafeOmahaPackageName(std::string_view name) {
    // The limit counts graphemes, not bytes, so a name of 255 accented letters passes although its
    // UTF-8 form is longer.
    if (name.empty() || graphemeCount(name) >= 256) return false;
    if (name == "." || name == "..") return false;
    // The name must stay a single path component; a separator of either kind would let it reach
    // into another directory.
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
    // Outer white space refuses the name instead of being trimmed off, so an accepted name is used
    // exactly as received.
    return trimWhitespace(name) == name;
}

std::optional<Url> googlePackageURL(const std::optional<std::string>& codebase,
                                    const std::optional<std::string>& packageName) {
    if (!codebase) return std::nullopt;
    auto base = Url::parse(*codebase);
    if (!base || !isStrictHTTPSURL(*base)) return std::nullopt;
    // Without a package name the codebase itself is taken as the complete package address.
    if (!packageName) return base;
    if (!isSafeOmahaPackageName(*packageName)) return std::nullopt;
    // A name appended after a query would become part of the query and not of the path.
    if (base->query()) return std::nullopt;
    // No query and no fragment: the path ends the text, so the name can be appended to it.
    std::string text = base->absoluteString();
    // Exactly one slash has to separate the two parts: the path "/mac" and the name "App 1.dmg"
    // give "/mac/App%201.dmg", and "/mac/" gives the same.
    if (base->percentEncodedPath().empty() || text.back() != '/') text += '/';
    text += Url::percentEncodePathSegment(*packageName);
    return Url::parse(text);
}

// ---- provider ----

GoogleUpdateProvider::GoogleUpdateProvider(GoogleUpdateProviderArguments arguments,
                                           GoogleUpdateProviderDependencies dependencies)
    : UpdateProvider(std::move(arguments.identity)),
      architectureContext_(std::move(arguments.architectureContext)),
      dependencies_(std::move(dependencies)) {
    // makeCandidate and makeExecutionPlan use the plan builder without a null check, so its
    // presence is required here.
    requireDependency(dependencies_.planBuilder, "GoogleUpdateProvider", "plan builder");
}

std::string GoogleUpdateProvider::requestBody(std::string_view productID, std::string_view installedVersion,
                                              const OSVersionInfo& osVersion, CPUArchitecture hostArch) {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<request protocol=\"3.0\" updater=\"Tandrel\" ismachine=\"0\">\n"
        "  <os platform=\"mac\" version=\"";
    body += osVersion.description();
    body += "\" arch=\"";
    // Any architecture other than x86_64 is reported as arm64.
    body += hostArch == CPUArchitecture::x86_64 ? "x86_64" : "arm64";
    body += "\"/>\n  <app appid=\"";
    // The product comes from another application's plist and, like the version, lands inside a
    // quoted attribute; an unescaped quote or ampersand would break the document.
    body += xmlEscaped(productID);
    body += "\" version=\"";
    body += xmlEscaped(installedVersion);
    body += "\" installsource=\"ondemandcheck\">\n    <updatecheck/>\n  </app>\n</request>";
    return body;
}

std::string GoogleUpdateProvider::endpointIdentifier(const Url& updateURL) {
    // The hash covers the whole address text, so the same address gives the same identifier, and a
    // change in its path or query gives a different one.
    return "omaha-endpoint-" + sha256Hex(updateURL.absoluteString());
}

bool GoogleUpdateProvider::canHandle(const AppInstallation& app) {
    // An application already assigned to this source is accepted without reading its plist.
    if (UpdateSourceAdapterRegistry::sourceType(app.providerIdentifier, AppSourceType::unknown) ==
        AppSourceType::googleUpdate)
        return true;
    const auto info = readInfoPlist(app);
    if (!info) return false;
    // One key of any type is enough here, while checkForUpdate needs both as text; an accepted
    // application can therefore still get an empty answer.
    return info->find("KSProductID") != nullptr || info->find("KSUpdateURL") != nullptr;
}

std::expected<std::optional<UpdateInfo>, ProviderError> GoogleUpdateProvider::checkForUpdate(
    const AppInstallation& app, std::stop_token stop) {
    const auto info = readInfoPlist(app);
    if (!info) return std::nullopt;
    const std::string* productIDText = info->stringAt("KSProductID");
    const std::string* updateURLText = info->stringAt("KSUpdateURL");
    if (productIDText == nullptr || updateURLText == nullptr) return std::nullopt;
    const auto updateURL = Url::parse(*updateURLText);
    if (!updateURL) return std::nullopt;
    // This test comes before the request is built, so nothing is sent to an address that fails it.
    if (!isStrictHTTPSURL(*updateURL))
        return std::unexpected(
            UpdateProviderError::checkFailed("Google Update metadata must use HTTPS without URL user info or fragments"));
    const std::string& productID = *productIDText;
    logDebug([&] { return "Found Keystone metadata for product " + productID; });

    HttpRequest request;
    request.method = "POST";
    request.url = updateURL->absoluteString();
    request.headers = {{"Content-Type", "text/xml"}};
    request.body = requestBody(productID, app.currentVersion, architectureContext_.osVersion,
                               architectureContext_.hostArch);
    // 15 s without progress ends the request, as the platform's request time-out does; the total
    // bound keeps a server that trickles bytes from holding a check for long.
    request.idleTimeout = std::chrono::seconds(15);
    request.totalTimeout = std::chrono::seconds(60);
    // The same limit bounds the received body and the parser's input.
    request.maxBodyBytes = maxResponseBytes;
    const auto response = dependencies_.httpClient.send(request, stop);
    if (!response) return std::unexpected(transportError(response.error()));
    if (response->status != 200) return std::nullopt;

    const auto parsed = OmahaResponseParser::read(response->body, maxResponseBytes);
    if (!parsed) return std::nullopt;
    const OmahaResponseParser& parser = *parsed;

    UpdateInfo answer;
    answer.id = Uuid::random();
    answer.appId = app.id;
    answer.providerIdentifier = identifier();

    if (parser.updateStatus == "noupdate") {
        logDebug([&] { return "Keystone: " + productID + " is up to date"; });
        // Reporting the installed version as the latest expresses "up to date". The payload stays
        // empty because there is nothing to download.
        answer.latestVersion = app.currentVersion;
        return answer;
    }
    // "ok" without a manifest version leaves nothing to compare, so it is treated like an unknown
    // status.
    if (parser.updateStatus != "ok" || !parser.manifestVersion || parser.manifestVersion->empty()) {
        logDebug([&] { return "Keystone: unexpected status for " + productID + " (status=" + parser.updateStatus.value_or("nil") +
                 ")"; });
        return std::nullopt;
    }
    const std::string& manifestVersion = *parser.manifestVersion;
    // A result of -1 means that the installed version is older than the offered one; equal or
    // newer installations do not count as an update.
    const bool isNewer = VersionComparator::compare(app.currentVersion, manifestVersion) == -1;
    const auto packageURL = googlePackageURL(parser.codebaseURL, parser.packageName);

    // The homepage lookup is keyed by token, and Chrome's differs from its product identifier;
    // other products use the identifier unchanged.
    const std::string token = productID == "com.google.Chrome" ? std::string("google-chrome") : productID;
    std::optional<Url> homepage;
    if (dependencies_.homepageForToken) homepage = dependencies_.homepageForToken(token);
    // Reached when no lookup was supplied or it found nothing.
    if (!homepage) homepage = Url::parse(vendorHomePage);

    auto& payload = answer.actionPayload;
    payload[std::string(UpdatePayloadKey::googleUpdateProductID)] = productID;
    payload[std::string(UpdatePayloadKey::googleUpdateEndpointIdentifier)] = endpointIdentifier(*updateURL);
    // Package details are added only when the reply has them, so a missing key means unknown. A
    // size below 1 is left out in the same way.
    if (parser.packageName) payload[std::string(UpdatePayloadKey::omahaPackageName)] = *parser.packageName;
    if (parser.packageSHA256) payload[std::string(UpdatePayloadKey::omahaPackageSHA256)] = *parser.packageSHA256;
    if (parser.packageSize && *parser.packageSize >= 1) payload[std::string(UpdatePayloadKey::omahaPackageSize)] = std::to_string(*parser.packageSize);
    // A download is offered only for a newer version with a usable package address. Otherwise the
    // payload points to the website, though the version found is still reported below.
    if (isNewer && packageURL) {
        payload[std::string(UpdatePayloadKey::downloadURL)] = packageURL->absoluteString();
        answer.downloadURL = packageURL;
    } else if (homepage) {
        payload[std::string(UpdatePayloadKey::websiteURL)] = homepage->absoluteString();
    }

    answer.latestVersion = manifestVersion;
    answer.homepageURL = homepage;
    answer.isPreRelease = VersionComparator::isPrerelease(manifestVersion);
    return answer;
}

std::expected<UpdateCandidate, TypedPlanError> GoogleUpdateProvider::makeCandidate(
    const UpdateInfo& info, const AppInstallation& installation, double checkedAt) {
    // Empty typed inputs mean that the builder gets no extra data from this provider beyond the
    // update information and the installation.
    return dependencies_.planBuilder->makeCandidate(info, installation, checkedAt, TypedPlanInputs{});
}

std::expected<SourceExecutionPlan, TypedPlanError> GoogleUpdateProvider::makeExecutionPlan(
    const UpdateCandidate& candidate, const AppInstallation& installation, std::stop_token) {
    return dependencies_.planBuilder->makeExecutionPlan(candidate, installation, TypedPlanInputs{});
}

}  // namespace tandrel
