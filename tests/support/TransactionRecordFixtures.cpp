/*
 * Builds update transaction records for tests: a base record in the prepared phase, and a variant
 * of it whose changing fields follow from an index.
 */
#include "support/TransactionRecordFixtures.h"

#include <string>

#include "base/Crypto.h"

namespace tandrel::test {

UpdateTransactionRecord makeTransactionRecord(const std::filesystem::path& folder) {
    const std::string applications = (folder / "Applications").string();
    UpdateTransactionRecord record;
    record.operationID = Uuid::random();
    record.source = SourceIdentifier::sparkle();
    record.candidateID = Uuid::random();
    record.candidateFingerprint = UpdateCandidateFingerprint{sha256Hex("candidate")};
    record.targetPath = applications + "/Example.app";
    record.originalFingerprint = InstalledAppFingerprint::make(record.targetPath, "com.example.App", "1.0", "100",
                                                               std::nullopt, std::string(40, 'c'));
    record.expectedIdentity = {"com.example.App", "ABCDE12345", "2.0", "200"};
    record.phase = DurableTransactionPhase::prepared;
    record.stagedPath = applications + "/.tandrel-staging-" + Uuid::random().text() + ".app";
    record.backupPath = applications + "/.Example.tandrel-last-known-good.app";
    // A quarter is exact in binary, so 1700000000.25 is not rounded in a double.
    record.startedAt = 1.7e9 + 0.25;
    record.updatedAt = record.startedAt;
    return record;
}

// Replaces the base record's random IDs and staged path with the caller's operation ID and fixed
// values, so calls with equal arguments agree on them, even across processes.
UpdateTransactionRecord crashTestRecord(const std::filesystem::path& folder, const Uuid& operationID, int index) {
    UpdateTransactionRecord record = makeTransactionRecord(folder);
    record.operationID = operationID;
    record.candidateID = Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").value();
    record.stagedPath = (folder / "Applications/.tandrel-staging-0B6E8A58-2A4A-4C53-8B0A-7D0B5C1E2F30.app").string();
    // The phase wraps after 11 values: index 13 gives phase value 2, an update time 13 past the
    // start and the error code "write.13". The index must not be negative, since % would keep its
    // sign.
    record.phase = static_cast<DurableTransactionPhase>(index % 11);
    record.updatedAt = record.startedAt + index;
    record.lastErrorCode = "write." + std::to_string(index);
    return record;
}

}  // namespace tandrel::test
