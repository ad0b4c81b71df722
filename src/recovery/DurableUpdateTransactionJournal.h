#pragma once

#include <expected>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/Uuid.h"
#include "recovery/UpdateTransactionRecord.h"

namespace tandrel {

// The content of one record file: the record and the SHA-256 of its own encoding.
struct UpdateTransactionJournalEnvelope {
    UpdateTransactionRecord record;
    std::string recordSHA256;

    bool operator==(const UpdateTransactionJournalEnvelope&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<UpdateTransactionJournalEnvelope, JsonError> fromJson(const JsonReader& reader);
};

// What a successful save returns.
struct UpdateTransactionJournalReceipt {
    Uuid operationID;
    std::string recordSHA256;
    std::filesystem::path persistedURL;

    bool operator==(const UpdateTransactionJournalReceipt&) const = default;
};

// A file of the journal folder that could not be read as a record (unreadable, unsafe, sealed
// wrongly, invalid, or named for no operation), moved aside so that the other records are
// recovered; never deleted.
struct QuarantinedJournalFile {
    std::string name;                 // its name in the journal folder
    std::filesystem::path movedTo;    // where it is now; empty when it could not be moved
    std::string reason;               // why it was refused

    bool operator==(const QuarantinedJournalFile&) const = default;
};

// One listing: the records that read, and the files moved aside by this listing.
struct UpdateTransactionJournalListing {
    std::vector<UpdateTransactionRecord> records;
    std::vector<QuarantinedJournalFile> quarantined;
};

// The journal as the bundle installer and start-up recovery use it. Calls block until done.
class UpdateTransactionJournaling {
public:
    virtual ~UpdateTransactionJournaling() = default;

    // The records, with the files this listing moved aside; a journal without a quarantine
    // lists as listRecords does.
    virtual std::expected<UpdateTransactionJournalListing, UpdateTransactionJournalError> listRecordsQuarantining() {
        auto records = listRecords();
        if (!records) return std::unexpected(records.error());
        return UpdateTransactionJournalListing{std::move(*records), {}};
    }

    virtual std::expected<UpdateTransactionJournalReceipt, UpdateTransactionJournalError> save(
        const UpdateTransactionRecord& record) = 0;
    // A save whose caller saves the same record again as its very next step, with nothing done
    // on disk in between: that next save's folder flush makes this one durable too. A power loss
    // in between leaves the record as before this save or after it, whole either way, as a loss
    // a moment earlier would. Without a cheaper way, a full save.
    virtual std::expected<UpdateTransactionJournalReceipt, UpdateTransactionJournalError> saveBeforeNextSave(
        const UpdateTransactionRecord& record) {
        return save(record);
    }
    virtual std::expected<UpdateTransactionRecord, UpdateTransactionJournalError> verifyEnvelope(
        const Uuid& operationID) = 0;
    virtual std::expected<std::vector<UpdateTransactionRecord>, UpdateTransactionJournalError> listRecords() = 0;
    virtual std::expected<void, UpdateTransactionJournalError> deleteRecord(const Uuid& operationID) = 0;
    // The folder that holds the records, for the user's message when it cannot be read.
    virtual std::filesystem::path folder() const { return {}; }

    // Every file moved aside by any listing (start-up recovery's or the installer's) that the
    // user has not been shown yet; kept until markQuarantinesTold names it.
    virtual std::vector<QuarantinedJournalFile> untoldQuarantines() { return {}; }
    virtual void markQuarantinesTold(const std::vector<QuarantinedJournalFile>& files) { (void)files; }
    // A message for the user kept with the untold quarantines (listed among them with an empty
    // name and the message as the reason), for what the installer did on its own between launches.
    virtual void keepUserNotice(const std::string& message) { (void)message; }

    // A hold on an operation's backup, for when its record could not be marked: while it stands the
    // backup is never rotated away and recovery treats the update as one that did not end cleanly.
    // It outlives the process where the journal can write it; deleteRecord releases it.
    virtual std::expected<void, UpdateTransactionJournalError> holdBackup(const Uuid& operationID) {
        std::lock_guard lock(heldMutex_);
        held_.push_back(operationID);
        return {};
    }
    virtual bool isBackupHeld(const Uuid& operationID) {
        std::lock_guard lock(heldMutex_);
        return std::ranges::find(held_, operationID) != held_.end();
    }

protected:
    void releaseHeldInMemory(const Uuid& operationID) {
        std::lock_guard lock(heldMutex_);
        std::erase(held_, operationID);
    }

private:
    std::mutex heldMutex_;
    std::vector<Uuid> held_;  // holds of this process, also where none could be written
};

// One hash-sealed record file per update operation ("<operation id in lower case>.json" in
// "UpdateTransactions/v1" of Tandrel's Application Support folder), so that a replacement
// interrupted by a crash, a power loss or a forced quit is found at the next launch.
//
// Every operation first makes sure of the root: created 0700 with its parents, narrowed to 0700,
// and then it must be a real folder (not a link) of ours that no one else can enter
// (unsafeJournalFile otherwise). A record file is the envelope {"record":{...},"recordSHA256":"..."}
// in canonical JSON ("/" written "\/", dates as seconds since 2001, the seal over the record
// encoded alone), at most 1 MiB, mode 0600, replaced whole by each save through the one atomic
// write (temporary file, flush, rename, folder flush), so a crash leaves the previous complete
// record or the new one. Reads refuse a file that is not our own regular file or is larger than
// 1 MiB (unsafeJournalFile) and check the seal; one of ours that others may open (a record
// restored with mode 0644) is narrowed to 0600 and read as usual, since the private root kept
// everyone else from it.
//
// One operation runs at a time (the lock orders the journal's own writes and reads). Besides the
// root, a listing keeps each record it verified under its file's identity (device, inode, size,
// mode, owner, modification and change times), so that the next listing reads again only the
// files that changed: every write renames a new file into place, and an identity stamped within
// the file-system clock's current tick is not kept. The process is the only writer of the folder.
class DurableUpdateTransactionJournal final : public UpdateTransactionJournaling {
public:
    // The root that stands for "no Application Support folder": every operation is refused.
    static constexpr std::string_view unavailableRoot = "/dev/null";
    static constexpr std::size_t maxRecordFileBytes = 1024 * 1024;

    // The root is used after standardising it and resolving its symbolic links. `insideWrite` is
    // called in each save after the new record is written and flushed under its temporary name,
    // before the rename (the crash tests stop the process there); production passes none.
    explicit DurableUpdateTransactionJournal(const std::filesystem::path& rootDirectory,
                                             std::function<void()> insideWrite = {});

    // "UpdateTransactions/v1" in the program's Application Support folder, or the unavailable root
    // when there is none (an empty path).
    static std::filesystem::path defaultRootDirectory(const std::filesystem::path& applicationSupport);

    const std::filesystem::path& rootDirectory() const { return root_; }
    std::filesystem::path folder() const override { return root_; }
    // The file of one operation's record.
    std::filesystem::path fileURL(const Uuid& operationID) const;

    // Validates the record (nothing is written, not even the root, for an invalid one), writes
    // it, reads it back and compares record and seal (persistenceVerificationFailed when they
    // differ). An envelope over 1 MiB is invalidRecord. A failure after the rename leaves the new
    // file in place.
    std::expected<UpdateTransactionJournalReceipt, UpdateTransactionJournalError> save(
        const UpdateTransactionRecord& record) override;
    // The same, with the record file flushed but not the folder (the next save flushes it).
    std::expected<UpdateTransactionJournalReceipt, UpdateTransactionJournalError> saveBeforeNextSave(
        const UpdateTransactionRecord& record) override;
    // Reads one record: recordNotFound without a file; unsafeJournalFile for a file that is not
    // our own regular file of at most 1 MiB (one of ours whose mode lets others in is first
    // narrowed to 0600: the root folder is private, so no one else could reach it); persistenceVerificationFailed for an empty or undecodable file, a broken seal or
    // another operation's record; the record's own rules after that (unsupportedSchema,
    // invalidRecord). A file that fails is left where it is, for recovery to report.
    std::expected<UpdateTransactionRecord, UpdateTransactionJournalError> verifyEnvelope(
        const Uuid& operationID) override;
    // Every record, each verified; hidden files and names not ending in ".json" are skipped. A
    // ".json" file that is no operation's or does not read as a verified record is moved into the
    // quarantine folder beside the root (never deleted), logged, and the listing goes on: one bad
    // file never stops the others. Only a root that cannot be used or listed fails. Ordered by
    // startedAt, then by the operation identifier's text.
    std::expected<std::vector<UpdateTransactionRecord>, UpdateTransactionJournalError> listRecords() override;
    std::expected<UpdateTransactionJournalListing, UpdateTransactionJournalError> listRecordsQuarantining() override;
    // What a quarantined file says, read without trusting it (any owner or mode, seal unchecked):
    // only for naming its application and finding its copies, never for acting on its word alone.
    static std::optional<UpdateTransactionRecord> readUntrusted(const std::filesystem::path& file);
    // "quarantine" beside the root folder ("UpdateTransactions/quarantine" for the default root).
    std::filesystem::path quarantineDirectory() const;
    // Removes one record (and a hold on its backup) and flushes the folder; a missing record is
    // no error.
    std::expected<void, UpdateTransactionJournalError> deleteRecord(const Uuid& operationID) override;

    // Each quarantined file carries a hidden marker beside it in the quarantine folder
    // (".<file name>.untold": its name in the journal folder, a line break, the reason) until the
    // user has been shown it.
    std::vector<QuarantinedJournalFile> untoldQuarantines() override;
    void markQuarantinesTold(const std::vector<QuarantinedJournalFile>& files) override;
    // ".note-<uuid>.untold" in the quarantine folder: an empty line, then the message.
    void keepUserNotice(const std::string& message) override;
    // A hold is the hidden file ".<operation id in lower case>.hold" in the root folder, which
    // listings skip (older builds too); it is also kept in memory for this process.
    std::expected<void, UpdateTransactionJournalError> holdBackup(const Uuid& operationID) override;
    bool isBackupHeld(const Uuid& operationID) override;

    // Makes sure of the root as every operation does (created 0700 with its parents, then a real
    // folder of ours that no one else may enter): what else must live with the journal (the
    // program's instance lock) is kept there only when the journal itself can be.
    std::expected<void, UpdateTransactionJournalError> ensureRootDirectory() const;

private:
    std::expected<UpdateTransactionJournalReceipt, UpdateTransactionJournalError> write(
        const UpdateTransactionRecord& record, bool flushFolder);
    std::expected<UpdateTransactionJournalEnvelope, UpdateTransactionJournalError> loadRecord(
        const Uuid& operationID) const;
    std::expected<UpdateTransactionRecord, UpdateTransactionJournalError> verifiedRecord(const Uuid& operationID) const;
    QuarantinedJournalFile quarantine(const std::string& name, const std::string& reason) const;
    std::filesystem::path holdFile(const Uuid& operationID) const;

    std::filesystem::path root_;
    std::function<void()> insideWrite_;
    std::mutex mutex_;
    struct VerifiedFile {
        std::string identity;
        UpdateTransactionRecord record;
    };
    std::map<std::string, VerifiedFile> verified_;  // by file name; guarded by mutex_
};

}  // namespace tandrel
