/*
 * Writes a package installation receipt as JSON and reads it back. The two methods mirror each
 * other under the same keys, so a field added to one must be added to the other. On reading, only
 * the source artifact digest and the target path may be absent; records stored before a new
 * required field was added would no longer read. Values are not compared with each other: the
 * order of the two dates, for example, is not tested.
 */
#include "model/PackageInstallationReceipt.h"

#include <vector>

#include "base/Expected.h"
#include "base/Json.h"

namespace tandrel {

void PackageInstallationReceipt::toJson(JsonWriter& writer) const {
    writer.set("operationID", operationID);
    // Stored as its bare text, and read back straight into rawValue without being worked out
    // again.
    writer.set("candidateFingerprint", candidateFingerprint.rawValue);
    writer.set("artifactIdentifier", artifactIdentifier);
    writer.set("profileIdentifier", profileIdentifier);
    writer.set("artifactSHA256", artifactSHA256);
    writer.set("sourceArtifactSHA256", sourceArtifactSHA256);
    writer.set("installerTeamIdentifier", installerTeamIdentifier);
    // A set iterates in ascending order, so equal receipts write equal arrays: "b" and "a" come
    // out as "a", "b".
    writer.set("packageIdentifiers", std::vector<std::string>(packageIdentifiers.begin(), packageIdentifiers.end()));
    writer.set("observedReceiptIdentifiers",
               std::vector<std::string>(observedReceiptIdentifiers.begin(), observedReceiptIdentifiers.end()));
    writer.set("targetApplicationInstallationPath", targetApplicationInstallationPath);
    writer.set("beforeFingerprint", beforeFingerprint);
    writer.set("afterFingerprint", afterFingerprint);
    writer.set("installerExitCode", installerExitCode);
    writer.date("authenticatedAt", authenticatedAt);
    writer.date("verifiedAt", verifiedAt);
}

std::expected<PackageInstallationReceipt, JsonError> PackageInstallationReceipt::fromJson(const JsonReader& reader) {
    PackageInstallationReceipt receipt;
    TANDREL_TRY_SET(receipt.operationID, reader.required<Uuid>("operationID"));
    TANDREL_TRY_SET(receipt.candidateFingerprint.rawValue, reader.required<std::string>("candidateFingerprint"));
    TANDREL_TRY_SET(receipt.artifactIdentifier, reader.required<std::string>("artifactIdentifier"));
    TANDREL_TRY_SET(receipt.profileIdentifier, reader.required<std::string>("profileIdentifier"));
    TANDREL_TRY_SET(receipt.artifactSHA256, reader.required<std::string>("artifactSHA256"));
    TANDREL_TRY_SET(receipt.sourceArtifactSHA256, reader.optional<std::string>("sourceArtifactSHA256"));
    TANDREL_TRY_SET(receipt.installerTeamIdentifier, reader.required<std::string>("installerTeamIdentifier"));
    TANDREL_TRY_ASSIGN(packages, reader.required<std::vector<std::string>>("packageIdentifiers"));
    // Order and repeats in the stored array do not matter: "b", "a", "b" gives the set of "a" and
    // "b". The key itself is required.
    receipt.packageIdentifiers.insert(packages.begin(), packages.end());
    TANDREL_TRY_ASSIGN(observed, reader.required<std::vector<std::string>>("observedReceiptIdentifiers"));
    receipt.observedReceiptIdentifiers.insert(observed.begin(), observed.end());
    TANDREL_TRY_SET(receipt.targetApplicationInstallationPath,
                    reader.optional<std::string>("targetApplicationInstallationPath"));
    TANDREL_TRY_SET(receipt.beforeFingerprint, reader.required<InstalledAppFingerprint>("beforeFingerprint"));
    TANDREL_TRY_SET(receipt.afterFingerprint, reader.required<InstalledAppFingerprint>("afterFingerprint"));
    // The code is kept as stored; a non-zero one does not make the read fail.
    TANDREL_TRY_SET(receipt.installerExitCode, reader.required<std::int32_t>("installerExitCode"));
    TANDREL_TRY_SET(receipt.authenticatedAt, reader.date("authenticatedAt"));
    TANDREL_TRY_SET(receipt.verifiedAt, reader.date("verifiedAt"));
    return receipt;
}

}  // namespace tandrel
