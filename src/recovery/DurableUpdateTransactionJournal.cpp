/*
 * Keeps one sealed JSON file per update operation, and sets aside the files it cannot verify.
 * Saving writes the envelope atomically and reads it back; listing verifies each record, or reuses
 * one verified earlier if its file is unchanged, and moves failures to a quarantine folder beside
 * the root. Hidden marker files there remember what the user has not been told, and hidden hold
 * files in the root remember which backups are held. Methods that touch this shared state take
 * mutex_, while the helpers loadRecord, verifiedRecord and quarantine take no lock and are called
 * with it held.
 */
#include "recovery/DurableUpdateTransactionJournal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>

#include "base/Crypto.h"
#include "base/Files.h"
#include "base/Log.h"
#include "base/Text.h"
#include "recovery/SealedRecordJson.h"

namespace tandrel {

namespace {

using Error = UpdateTransactionJournalError;
using Kind = Error::Kind;

constexpr std::string_view kLogCategory = "UpdateTransactionJournal";

// Refuses without a log line, for outcomes that need no path or cause recorded, such as a record
// that is not found.
std::unexpected<Error> refuse(Kind kind) { return std::unexpected(Error{kind}); }

// Refuses and logs why (the path and the failure; the user sees the error's own text).
std::unexpected<Error> refuse(Kind kind, const std::string& why) {
    writeLog(why, UpdateLogLevel::error, kLogCategory);
    return refuse(kind);
}

// The one spelling of a record's file name. It is also the key of verified_, and the listing
// compares names against it.
std::string fileNameOf(const Uuid& operationID) { return toLower(operationID.text()) + ".json"; }

long long nanoseconds(const timespec& time) { return (long long)time.tv_sec * 1'000'000'000LL + time.tv_nsec; }

// The identity of a record file as a listing may reuse its verified record: our own regular
// file, closed to others, changed before `now` (the file-system clock's tick when the listing
// began); none otherwise.
std::optional<std::string> reusableIdentity(const std::filesystem::path& file, long long now) {
    // The change time must be strictly older than now. With now at 1000, a file changed at 999 may
    // be reused but one changed at 1000 may not, because a second change within that same clock
    // tick could leave the time looking the same.
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0 || nanoseconds(info.st_ctim) >= now)
        return std::nullopt;
    // Device and inode reveal a file swapped in by rename, and the change time reveals an edit
    // whose modification time was set back afterwards.
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" + std::to_string(info.st_size) + ":" +
           std::to_string(info.st_mode) + ":" + std::to_string(nanoseconds(info.st_mtim)) + ":" +
           std::to_string(nanoseconds(info.st_ctim));
}

constexpr std::string_view kUntoldSuffix = ".untold";

// The marker beside a quarantined file that says the user has not been shown it yet.
std::filesystem::path untoldMarker(const std::filesystem::path& quarantined) {
    // For "a.json" this gives ".a.json.untold" in the same folder. untoldQuarantines strips the
    // dot and the suffix to get the name back, so both must change together.
    return quarantined.parent_path() / ("." + quarantined.filename().string() + std::string(kUntoldSuffix));
}

}  // namespace

void UpdateTransactionJournalEnvelope::toJson(JsonWriter& writer) const {
    writer.set("record", record);
    writer.set("recordSHA256", recordSHA256);
}

// Checks only that both fields are present and decode. Whether the digest fits the record is
// decided in verifiedRecord.
std::expected<UpdateTransactionJournalEnvelope, JsonError> UpdateTransactionJournalEnvelope::fromJson(
    const JsonReader& reader) {
    auto record = reader.required<UpdateTransactionRecord>("record");
    if (!record) return std::unexpected(record.error());
    auto digest = reader.required<std::string>("recordSHA256");
    if (!digest) return std::unexpected(digest.error());
    return UpdateTransactionJournalEnvelope{std::move(*record), std::move(*digest)};
}

// The unavailable root is kept exactly as given because ensureRootDirectory recognises it by
// comparing text. Other roots are made canonical once here, so later paths are all built from one
// spelling.
DurableUpdateTransactionJournal::DurableUpdateTransactionJournal(const std::filesystem::path& rootDirectory,
                                                                 std::function<void()> insideWrite)
    : root_(rootDirectory.native() == unavailableRoot ? rootDirectory
                                                      : std::filesystem::path(canonicalBundlePath(rootDirectory.native()))),
      insideWrite_(std::move(insideWrite)) {}

std::filesystem::path DurableUpdateTransactionJournal::defaultRootDirectory(
    const std::filesystem::path& applicationSupport) {
    if (applicationSupport.empty()) return std::filesystem::path(unavailableRoot);
    return applicationSupport / "UpdateTransactions" / "v1";
}

std::filesystem::path DurableUpdateTransactionJournal::fileURL(const Uuid& operationID) const {
    return root_ / fileNameOf(operationID);
}

// Run at the start of each operation that reads or writes records, not once at construction, since
// the folder may be changed or removed while the program runs.
std::expected<void, Error> DurableUpdateTransactionJournal::ensureRootDirectory() const {
    if (root_.native() == unavailableRoot) return refuse(Kind::applicationSupportUnavailable);
    if (auto folder = createPrivateFolder(root_); !folder) {
        // A link, a non-folder or a foreign owner means something else sits at the root's path, so
        // it is reported as unsafe. The remaining failures count as being unable to store.
        switch (folder.error().kind) {
            case FileError::Kind::symbolicLink:
            case FileError::Kind::notFolder:
            case FileError::Kind::wrongOwner: return refuse(Kind::unsafeJournalFile, folder.error().description());
            default: return refuse(Kind::persistenceFailed, folder.error().description());
        }
    }
    // Checked again as it stands now: a real folder of ours that no one else may enter.
    struct stat info {};
    // lstat looks at the entry itself, so a link to a private folder fails here. The mask keeps
    // the group and other bits: 0750 leaves 050 and is refused, 0700 leaves 0 and passes.
    if (::lstat(root_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0) {
        return refuse(Kind::unsafeJournalFile, "The recovery folder " + root_.string() + " is not private to the user.");
    }
    return {};
}

std::expected<UpdateTransactionJournalReceipt, Error> DurableUpdateTransactionJournal::save(
    const UpdateTransactionRecord& record) {
    // Flushing the folder makes the rename itself durable, so a power loss after success does not
    // bring the earlier record back.
    return write(record, true);
}

std::expected<UpdateTransactionJournalReceipt, Error> DurableUpdateTransactionJournal::saveBeforeNextSave(
    const UpdateTransactionRecord& record) {
    // Skips the folder flush, so until a later save flushes the same folder a power loss may still
    // undo the rename. Use it only where another save follows and falling back to the earlier
    // record is acceptable.
    return write(record, false);
}

std::expected<UpdateTransactionJournalReceipt, Error> DurableUpdateTransactionJournal::write(
    const UpdateTransactionRecord& record, bool flushFolder) {
    // Validated before the lock and the folder check, so an invalid record changes nothing on disk
    // or in the cache.
    if (auto valid = record.validate(); !valid) return std::unexpected(valid.error());
    std::lock_guard lock(mutex_);
    if (auto root = ensureRootDirectory(); !root) return std::unexpected(root.error());

    auto recordJSON = sealedRecordJSON(record);
    if (!recordJSON) return refuse(Kind::persistenceFailed, recordJSON.error().description());
    const std::string digest = sealedRecordSHA256(*recordJSON);
    auto envelopeJSON = sealedRecordJSON(UpdateTransactionJournalEnvelope{record, digest});
    if (!envelopeJSON) return refuse(Kind::persistenceFailed, envelopeJSON.error().description());
    // The same limit applies on reading. A larger envelope would replace a good record with one
    // that loadRecord refuses, so it is stopped while the old file is still in place.
    if (envelopeJSON->size() > maxRecordFileBytes) return refuse(Kind::invalidRecord);

    const std::filesystem::path file = fileURL(record.operationID);
    // Dropped before the write, so whether the write succeeds, fails or stops halfway, the next
    // listing reads the file again.
    verified_.erase(fileNameOf(record.operationID));
    AtomicWriteOptions options;
    options.mode = 0600;
    options.flushFolder = flushFolder;
    // The hook runs with mutex_ held, after the temporary file is written and before it takes the
    // final name.
    if (insideWrite_) options.beforeRename = [this](const std::filesystem::path&) { insideWrite_(); };
    if (auto written = atomicWrite(file, *envelopeJSON, options); !written) {
        return refuse(Kind::persistenceFailed, written.error().description());
    }

    auto stored = loadRecord(record.operationID);
    if (!stored) return std::unexpected(stored.error());
    // Comparing with the values in memory makes the further checks of verifiedRecord unnecessary
    // here. On a mismatch the new file stays in place and the caller gets an error instead of a
    // receipt.
    if (stored->record != record || stored->recordSHA256 != digest) {
        return refuse(Kind::persistenceVerificationFailed,
                      "The recovery record " + file.string() + " read back differs from the one written.");
    }
    return UpdateTransactionJournalReceipt{record.operationID, digest, file};
}

std::expected<UpdateTransactionJournalEnvelope, Error> DurableUpdateTransactionJournal::loadRecord(
    const Uuid& operationID) const {
    if (auto root = ensureRootDirectory(); !root) return std::unexpected(root.error());
    const std::filesystem::path file = fileURL(operationID);
    // Our own regular file whose mode lets others in: no one else could have reached it through
    // the private root, so it is narrowed (on the opened file itself) rather than refused.
    if (const int descriptor = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); descriptor >= 0) {
        struct stat info {};
        // A mode of 0644 leaves 044 under the mask, so it is narrowed to 0600 and the log shows
        // 0644. Working through the descriptor ensures that the file checked is the file changed.
        if (::fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
            (info.st_mode & 077) != 0) {
            if (::fchmod(descriptor, 0600) == 0) {
                char mode[8];
                std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
                writeLog("Narrowed the recovery record " + file.string() + " to mode 0600 (it was " + mode + ")",
                         UpdateLogLevel::info, kLogCategory);
            }
        }
        ::close(descriptor);
    }
    GuardedReadOptions checks;
    // Also catches a file whose mode could not be narrowed above: it is refused, not read as it
    // is.
    checks.refuseAnyAccessByOthers = true;
    checks.maxBytes = maxRecordFileBytes;
    auto data = guardedRead(file, checks);
    if (!data) {
        // A missing record is an ordinary answer and is not logged. An I/O error says nothing
        // about who made the file, so it counts as failed verification, while the other refusals
        // mark the file as unsafe.
        switch (data.error().kind) {
            case FileError::Kind::notFound: return refuse(Kind::recordNotFound);
            case FileError::Kind::ioError: return refuse(Kind::persistenceVerificationFailed, data.error().description());
            default: return refuse(Kind::unsafeJournalFile, data.error().description());
        }
    }
    if (data->empty()) return refuse(Kind::persistenceVerificationFailed, "The recovery record " + file.string() + " is empty.");
    auto envelope = decodeSealedRecord<UpdateTransactionJournalEnvelope>(*data, maxRecordFileBytes);
    if (!envelope) {
        return refuse(Kind::persistenceVerificationFailed,
                      "The recovery record " + file.string() + " cannot be read: " + envelope.error().description());
    }
    return std::move(*envelope);
}

// Adds to loadRecord what a reader without the original record needs: valid fields, the right
// operation and a matching seal. The caller must hold mutex_.
std::expected<UpdateTransactionRecord, Error> DurableUpdateTransactionJournal::verifiedRecord(
    const Uuid& operationID) const {
    auto envelope = loadRecord(operationID);
    if (!envelope) return std::unexpected(envelope.error());
    if (auto valid = envelope->record.validate(); !valid) return std::unexpected(valid.error());
    const std::string file = fileURL(operationID).string();
    // A record copied to another operation's file name still has a valid seal, so only this
    // comparison notices it.
    if (envelope->record.operationID != operationID) {
        return refuse(Kind::persistenceVerificationFailed, "The recovery record " + file + " names another operation.");
    }
    // The seal is checked by encoding the decoded record again and hashing that text, not the
    // bytes in the file. Encoding must therefore stay deterministic, and a change to a record's
    // JSON form can make files sealed under the old form fail here.
    auto recordJSON = sealedRecordJSON(envelope->record);
    if (!recordJSON || !constantTimeEquals(ByteView(sealedRecordSHA256(*recordJSON)), ByteView(envelope->recordSHA256))) {
        return refuse(Kind::persistenceVerificationFailed, "The recovery record " + file + " does not match its seal.");
    }
    return std::move(envelope->record);
}

std::expected<UpdateTransactionRecord, Error> DurableUpdateTransactionJournal::verifyEnvelope(const Uuid& operationID) {
    std::lock_guard lock(mutex_);
    return verifiedRecord(operationID);
}

std::filesystem::path DurableUpdateTransactionJournal::quarantineDirectory() const {
    // A sibling of the root: for ".../UpdateTransactions/v1" it is
    // ".../UpdateTransactions/quarantine". Files moved there are out of reach of the listing.
    return root_.parent_path() / "quarantine";
}

QuarantinedJournalFile DurableUpdateTransactionJournal::quarantine(const std::string& name,
                                                                   const std::string& reason) const {
    // movedTo starts empty and is set only after a successful move, so an empty path in the result
    // means the file is still in the root.
    QuarantinedJournalFile moved{name, {}, reason};
    const std::filesystem::path folder = quarantineDirectory();
    if (auto created = createPrivateFolder(folder); !created) {
        writeLog("The unreadable recovery record " + (root_ / name).string() + " stays where it is (" + reason +
                     "): " + created.error().description(),
                 UpdateLogLevel::error, kLogCategory);
        return moved;
    }
    // The entry itself is moved, never what a link names; an earlier file of the same name is kept.
    std::filesystem::path destination = folder / name;
    // The first attempt uses the plain name and up to three more add a random id, as in
    // "a.json.<id>". RENAME_NOREPLACE makes the kernel refuse an occupied name, so there is no gap
    // between checking and moving.
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (::renameat2(AT_FDCWD, (root_ / name).c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
            (void)flushFolder(folder);
            (void)flushFolder(root_);
            moved.movedTo = destination;
            // Kept untold until the user has been shown it, whichever listing moved it.
            AtomicWriteOptions marker;
            marker.mode = 0600;
            // The marker holds the name, a line break and then the reason, which untoldQuarantines
            // splits at the first break. If it cannot be written the move still stands, but later
            // launches will not report it.
            if (auto noted = atomicWrite(untoldMarker(destination), name + "\n" + reason, marker); !noted) {
                writeLog("Could not note the quarantined record " + destination.string() + " as untold: " +
                             noted.error().description(),
                         UpdateLogLevel::error, kLogCategory);
            }
            writeLog("Moved the unreadable recovery record " + (root_ / name).string() + " to " + destination.string() +
                         " (" + reason + ")",
                     UpdateLogLevel::error, kLogCategory);
            return moved;
        }
        // Only an occupied name is worth another try; a different error would meet the next name
        // as well.
        if (errno != EEXIST) break;
        destination = folder / (name + "." + toLower(Uuid::random().text()));
    }
    writeLog("The unreadable recovery record " + (root_ / name).string() + " stays where it is (" + reason +
                 "): it could not be moved to " + folder.string(),
             UpdateLogLevel::error, kLogCategory);
    return moved;
}

std::expected<std::vector<UpdateTransactionRecord>, Error> DurableUpdateTransactionJournal::listRecords() {
    // Unreadable files are quarantined here too. Their list is dropped, but the markers keep them
    // available through untoldQuarantines.
    auto listing = listRecordsQuarantining();
    if (!listing) return std::unexpected(listing.error());
    return std::move(listing->records);
}

std::expected<UpdateTransactionJournalListing, Error> DurableUpdateTransactionJournal::listRecordsQuarantining() {
    std::lock_guard lock(mutex_);
    if (auto root = ensureRootDirectory(); !root) return std::unexpected(root.error());

    // Names are gathered before any file is handled, because quarantine renames entries out of the
    // folder and that must not happen while it is being read.
    std::vector<std::pair<std::string, std::optional<Uuid>>> entries;
    DIR* folder = ::opendir(root_.c_str());
    if (folder == nullptr) return refuse(Kind::persistenceFailed, "Could not list " + root_.string() + ".");
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared again after each kept entry because the work in the loop may set it.
    errno = 0;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        // Skipping dot names leaves hold files out. The 5 below is the length of ".json".
        if (name.starts_with('.') || !name.ends_with(".json")) continue;
        entries.emplace_back(std::string(name), Uuid::parse(name.substr(0, name.size() - 5)));
        errno = 0;
    }
    // Saved at once, since closedir may overwrite errno.
    const int listingError = errno;
    ::closedir(folder);
    if (listingError != 0) return refuse(Kind::persistenceFailed, "Could not list " + root_.string() + ".");

    timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    UpdateTransactionJournalListing listing;
    std::map<std::string, VerifiedFile> verified;
    for (const auto& [name, operation] : entries) {
        // The name must survive the round trip. An upper-case id parses, yet fileNameOf gives
        // lower case, so the record would be looked for under a different file.
        if (!operation || fileNameOf(*operation) != name) {
            listing.quarantined.push_back(quarantine(name, "its name is no operation's"));
            continue;
        }
        const std::filesystem::path file = fileURL(*operation);
        const auto before = reusableIdentity(file, nanoseconds(now));
        // An unchanged file is neither read nor hashed again. The record is copied to the result
        // first, then the cache node moves to the new map without a second copy.
        if (const auto known = verified_.find(name); before && known != verified_.end() && known->second.identity == *before) {
            listing.records.push_back(known->second.record);
            verified.insert(verified_.extract(known));
            continue;
        }
        auto record = verifiedRecord(*operation);
        // One bad record does not fail the listing: it is set aside with its reason and the others
        // are still returned.
        if (!record) {
            listing.quarantined.push_back(quarantine(name, record.error().description()));
            continue;
        }
        // Kept only when the file was the same before and after it was read.
        if (before && reusableIdentity(file, nanoseconds(now)) == before) verified[name] = VerifiedFile{*before, *record};
        listing.records.push_back(std::move(*record));
    }
    // Replacing the whole map drops entries for files that are gone or were quarantined, so the
    // cache cannot outgrow the folder.
    verified_ = std::move(verified);
    // Oldest first, with the id's text breaking ties, so the result does not depend on the order
    // in which the folder lists its files.
    std::ranges::sort(listing.records, [](const UpdateTransactionRecord& a, const UpdateTransactionRecord& b) {
        if (a.startedAt != b.startedAt) return a.startedAt < b.startedAt;
        return a.operationID.text() < b.operationID.text();
    });
    return listing;
}

std::expected<void, Error> DurableUpdateTransactionJournal::deleteRecord(const Uuid& operationID) {
    std::lock_guard lock(mutex_);
    if (auto root = ensureRootDirectory(); !root) return std::unexpected(root.error());
    const std::filesystem::path file = fileURL(operationID);
    verified_.erase(fileNameOf(operationID));
    struct stat info {};
    // An absent record counts as deleted, so repeating the call succeeds, and a leftover hold is
    // cleared as well. Other lstat failures fall through to unlink, which reports them.
    if (::lstat(file.c_str(), &info) != 0 && errno == ENOENT) {
        (void)::unlink(holdFile(operationID).c_str());
        releaseHeldInMemory(operationID);
        return {};
    }
    // The hold goes only after the record has. If the removal fails, both stay and the backup
    // remains held.
    if (::unlink(file.c_str()) != 0) return refuse(Kind::persistenceFailed, "Could not remove " + file.string() + ".");
    (void)::unlink(holdFile(operationID).c_str());
    releaseHeldInMemory(operationID);
    // A removal survives a power loss only once the root is flushed (the atomic write flushes
    // after its own rename).
    if (flushFolder(root_) != 0) return refuse(Kind::persistenceFailed, "Could not flush " + root_.string() + ".");
    return {};
}

std::vector<QuarantinedJournalFile> DurableUpdateTransactionJournal::untoldQuarantines() {
    std::lock_guard lock(mutex_);
    std::vector<QuarantinedJournalFile> untold;
    const std::filesystem::path folder = quarantineDirectory();
    DIR* listing = ::opendir(folder.c_str());
    // A folder that cannot be opened, such as one not created yet, simply yields nothing to tell.
    if (listing == nullptr) return untold;
    std::vector<std::string> markers;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        // The name between the dot and the suffix must not be empty. The suffix has 7 characters,
        // so a marker needs more than 8; a file named just ".untold" would otherwise make the
        // length below wrap around.
        if (name.size() > 1 + kUntoldSuffix.size() && name.starts_with('.') && name.ends_with(kUntoldSuffix))
            markers.emplace_back(name);
    }
    ::closedir(listing);
    std::ranges::sort(markers);
    for (const std::string& marker : markers) {
        // ".a.json.untold" has 14 characters, so this takes 14 - 1 - 7 = 6 from position 1, which
        // is "a.json".
        const std::filesystem::path moved = folder / marker.substr(1, marker.size() - 1 - kUntoldSuffix.size());
        auto text = guardedRead(folder / marker, GuardedReadOptions{.maxBytes = 64 * 1024});
        if (!text) continue;
        const std::size_t lineBreak = text->find('\n');
        QuarantinedJournalFile file;
        // Without a line break the whole text becomes the name and the reason stays empty. A text
        // that starts with a break, as keepUserNotice writes, gives an empty name.
        file.name = text->substr(0, lineBreak);
        file.reason = lineBreak == std::string::npos ? std::string() : text->substr(lineBreak + 1);
        // This path is also how markQuarantinesTold finds the marker again, so callers must hand
        // it back unchanged. For a notice no file exists there.
        file.movedTo = moved;
        untold.push_back(std::move(file));
    }
    return untold;
}

// Call this after the user has seen the entries; until then untoldQuarantines returns them again,
// also after a restart.
void DurableUpdateTransactionJournal::markQuarantinesTold(const std::vector<QuarantinedJournalFile>& files) {
    std::lock_guard lock(mutex_);
    const std::filesystem::path folder = quarantineDirectory();
    bool removed = false;
    for (const QuarantinedJournalFile& file : files) {
        // Only markers of this journal's own quarantine folder.
        if (file.movedTo.empty() || file.movedTo.parent_path() != folder) continue;
        // Only the marker is removed and the quarantined file stays. If the removal is not flushed
        // in time, the worst outcome is that the user is told twice.
        removed |= ::unlink(untoldMarker(file.movedTo).c_str()) == 0;
    }
    if (removed) (void)flushFolder(folder);
}

// Accepts a file whatever its owner or mode, and runs neither validate nor the seal check. The
// returned fields are only what the file claims, and must not be treated like the result of
// verifiedRecord.
std::optional<UpdateTransactionRecord> DurableUpdateTransactionJournal::readUntrusted(const std::filesystem::path& file) {
    GuardedReadOptions checks;
    checks.requireOwnedByUser = false;
    checks.refuseReadableByOthers = false;
    checks.refuseWritableByOthers = false;
    checks.maxBytes = maxRecordFileBytes;
    auto data = guardedRead(file, checks);
    if (!data || data->empty()) return std::nullopt;
    auto envelope = decodeSealedRecord<UpdateTransactionJournalEnvelope>(*data, maxRecordFileBytes);
    if (!envelope) return std::nullopt;
    return std::move(envelope->record);
}

void DurableUpdateTransactionJournal::keepUserNotice(const std::string& message) {
    std::lock_guard lock(mutex_);
    const std::filesystem::path folder = quarantineDirectory();
    if (auto created = createPrivateFolder(folder); !created) return;
    const std::filesystem::path note = folder / ("note-" + toLower(Uuid::random().text()));
    // A marker without a quarantined file behind it. The leading line break leaves the name empty,
    // so the message comes back as the reason.
    if (auto written = atomicWrite(untoldMarker(note), "\n" + message, 0600); !written) {
        writeLog("Could not keep a notice for the next launch: " + written.error().description(), UpdateLogLevel::error,
                 kLogCategory);
    }
}

std::filesystem::path DurableUpdateTransactionJournal::holdFile(const Uuid& operationID) const {
    // The leading dot and the missing ".json" ending keep the listing from taking a hold for a
    // record.
    return root_ / ("." + toLower(operationID.text()) + ".hold");
}

std::expected<void, Error> DurableUpdateTransactionJournal::holdBackup(const Uuid& operationID) {
    (void)UpdateTransactionJournaling::holdBackup(operationID);  // for this process, whatever happens below
    std::lock_guard lock(mutex_);
    if (auto root = ensureRootDirectory(); !root) return std::unexpected(root.error());
    // The file makes the hold outlast this process. Its presence alone is what isBackupHeld tests;
    // the id inside is not read back.
    if (auto written = atomicWrite(holdFile(operationID), operationID.text(), 0600); !written) {
        return refuse(Kind::persistenceFailed, written.error().description());
    }
    return {};
}

bool DurableUpdateTransactionJournal::isBackupHeld(const Uuid& operationID) {
    // Memory is asked first because it still knows a hold whose file could not be written. The
    // file answers for holds made by an earlier process.
    if (UpdateTransactionJournaling::isBackupHeld(operationID)) return true;
    std::lock_guard lock(mutex_);
    struct stat info {};
    return ::lstat(holdFile(operationID).c_str(), &info) == 0;
}

}  // namespace tandrel
