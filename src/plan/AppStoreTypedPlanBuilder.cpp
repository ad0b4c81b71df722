/*
 * Builds an App Store candidate from update info and later turns it into an execution plan,
 * provided nothing has changed in between. Both steps validate the product identifier and hash the
 * receipt on disk, and makeCandidate stores the result as the revision that makeExecutionPlan
 * compares with a fresh one. No state is kept between the two calls: the candidate carries what
 * the second step needs. The checks run in a fixed order and the first one to fail decides the
 * error.
 */
#include "plan/AppStoreTypedPlanBuilder.h"

#include <charconv>
#include <fstream>
#include <iterator>

#include "base/Crypto.h"
#include "base/Regex.h"
#include "base/Text.h"
#include "model/UpdatePayloadKey.h"
#include "plan/TypedPlanBuilderRules.h"

namespace tandrel {

namespace {

using namespace TypedPlanBuilderRules;
using E = AppStoreTypedPlanError;

std::unexpected<TypedPlanError> fail(E error) { return std::unexpected(TypedPlanError(error)); }

}  // namespace

std::expected<std::uint64_t, AppStoreTypedPlanError> AppStoreTypedPlanBuilder::validatedProductIdentifier(
    const std::optional<std::string>& text) {
    if (!text) return std::unexpected(E::missingProductIdentifier);
    // The pattern limits shape and length, not value. 2^64 - 1 has 20 digits, so
    // 99999999999999999999 passes here and is turned down by from_chars below as out of range.
    static const Regex digits = Regex::fromLiteral("[1-9][0-9]{0,19}");
    // Surrounding blanks are an error rather than being trimmed away, so an accepted text is
    // exactly the decimal form of its number.
    if (trimWhitespace(*text) != *text || !digits.matchesWhole(*text)) return std::unexpected(E::invalidProductIdentifier);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size() || value == 0)
        return std::unexpected(E::invalidProductIdentifier);
    return value;
}

std::expected<std::string, AppStoreTypedPlanError> AppStoreTypedPlanBuilder::receiptEvidence(
    const AppInstallation& installation, std::uint64_t productIdentifier) {
    // Binary mode keeps the bytes unaltered, so the digest covers the receipt exactly as stored.
    std::ifstream file(installation.installLocation / "Contents" / "_MASReceipt" / "receipt", std::ios::binary);
    if (!file) return std::unexpected(E::appStoreReceiptMissing);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A read error and an empty file are reported like an absent receipt.
    if (file.bad() || bytes.empty()) return std::unexpected(E::appStoreReceiptMissing);
    return "app-store:" + std::to_string(productIdentifier) + ":receipt:" + sha256HexDigest(bytes);
}

std::expected<UpdateCandidate, TypedPlanError> AppStoreTypedPlanBuilder::makeCandidate(
    const UpdateInfo& info, const AppInstallation& installation, double checkedAt, const TypedPlanInputs&) const {
    if (info.providerIdentifier != SourceIdentifier::appStore().rawValue) return fail(E::unexpectedProvider);
    if (info.appId != installation.id) return fail(E::appIdentifierMismatch);
    if (installation.homebrewStatus.isAdopted()) return fail(E::homebrewOwnsInstallation);
    // An absent payload key leaves this empty, which the validation reports as missing, while a
    // malformed value is reported as invalid.
    std::optional<std::string> idText;
    if (const auto found = info.actionPayload.find(std::string(UpdatePayloadKey::appStoreID)); found != info.actionPayload.end())
        idText = found->second;
    const auto product = validatedProductIdentifier(idText);
    if (!product) return fail(product.error());
    const auto receipt = receiptEvidence(installation, *product);
    if (!receipt) return fail(receipt.error());
    auto fingerprint = verifyInstalledStateUnchanged(installation, reader());
    if (!fingerprint) return fail(E::installedStateChanged);

    CandidateParts parts;
    parts.source = SourceIdentifier::appStore();
    parts.fingerprint = std::move(*fingerprint);
    // The receipt evidence goes into both revisions, and makeExecutionPlan requires both to match.
    parts.metadataRevision = *receipt;
    // The product identifier is stored as decimal text here and parsed back from this field when
    // the plan is made.
    parts.releaseIdentifier = std::to_string(*product);
    parts.evidenceRevision = *receipt;
    parts.authentication = {SourceAuthenticationEvidence::appStoreTransaction(std::to_string(*product))};
    return assembleCandidate(info, installation, checkedAt, std::move(parts));
}

std::expected<SourceExecutionPlan, TypedPlanError> AppStoreTypedPlanBuilder::makeExecutionPlan(
    const UpdateCandidate& candidate, const AppInstallation& installation, const TypedPlanInputs&) const {
    if (candidate.source != SourceIdentifier::appStore()) return fail(E::unexpectedProvider);
    if (candidate.appID != installation.id) return fail(E::appIdentifierMismatch);
    if (installation.homebrewStatus.isAdopted()) return fail(E::homebrewOwnsInstallation);
    const auto product = validatedProductIdentifier(candidate.sourceEvidence.releaseIdentifier);
    if (!product) return fail(product.error());
    // The receipt is read and hashed again, so a receipt replaced since the candidate was made
    // gives a different text and ends in sourceEvidenceMismatch.
    const auto receipt = receiptEvidence(installation, *product);
    if (!receipt) return fail(receipt.error());
    const SourceEvidence& evidence = candidate.sourceEvidence;
    const std::vector<SourceAuthenticationEvidence> expected{
        SourceAuthenticationEvidence::appStoreTransaction(std::to_string(*product))};
    // makeCandidate sets no evidence origin and exactly one authentication entry, so a candidate
    // with an origin, or with extra or missing entries, is refused.
    if (candidate.metadataRevision != *receipt || evidence.metadataRevision != *receipt || evidence.metadataOrigin ||
        evidence.authentication != expected)
        return fail(E::sourceEvidenceMismatch);
    // The bundle is compared after the evidence and just before the plan is made.
    if (!installedStateMatches(candidate, installation, reader())) return fail(E::installedStateChanged);
    auto plan = AppStoreExecutionPlan::make(candidate, *product);
    if (!plan) return std::unexpected(TypedPlanError(plan.error()));
    return SourceExecutionPlan(std::move(*plan));
}

}  // namespace tandrel
