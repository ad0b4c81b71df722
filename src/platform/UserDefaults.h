#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/PropertyList.h"

namespace tandrel {

struct UserDefaultsError {
    enum class Kind {
        unreadable,   // the domain file exists but could not be read or is no property list
        writeFailed,  // the folder or the file could not be written
    };
    Kind kind;
    std::string message;

    std::string description() const { return message; }
};

// A user-defaults domain: typed values by key, kept in one property-list file
// (<folder>/<domain>.plist, binary form, 0600) that is written atomically.
//
// Reads come from memory; the file is read once when the domain is opened. Opening creates
// nothing. Each write updates memory and writes the file at once, unless it happens inside
// batch(), which writes the file once at its end. Before writing, keys that another process
// changed in the file since it was last read are taken over, so only the keys written here
// replace what is on disk. A file that exists but cannot be read counts as empty; it is moved
// aside to "<domain>.plist.unreadable" before the first write, so its contents are not lost.
//
// The typed readers convert stored values as the platform's defaults do: a number or a text
// ("YES", "true", "1") reads as a flag, a flag or a numeric text as a number, a number as a text.
// An absent key reads as false, 0 or nothing.
//
// writeInBackground() changes memory at once and leaves the file to the domain's own writer
// thread, for a caller (the main thread) that must not wait for the disk. Writes handed on while
// one is under way are gathered into the next, which always writes what memory holds then, so
// the latest values are the last written. synchronize() and the destructor wait for the writer
// and write whatever is still pending, so nothing handed on is lost.
//
// Thread-safe. Keep one object per domain in a process: two objects over the same file would
// each write back only their own keys, but neither sees the other's writes until reloaded.
class UserDefaults {
public:
    UserDefaults(std::filesystem::path folder, std::string domain);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    const std::filesystem::path& filePath() const { return file_; }
    const std::string& domain() const { return domain_; }
    // Why the file could not be read when the domain was opened or last reloaded, if it could not.
    std::optional<UserDefaultsError> loadError() const;

    // ---- reads ----
    bool hasKey(std::string_view key) const;
    std::optional<PropertyList> object(std::string_view key) const;
    bool boolForKey(std::string_view key) const;
    std::int64_t integerForKey(std::string_view key) const;
    double doubleForKey(std::string_view key) const;
    std::optional<std::string> stringForKey(std::string_view key) const;
    // Absent unless the value is an array whose elements are all texts.
    std::optional<std::vector<std::string>> stringArrayForKey(std::string_view key) const;
    std::optional<PropertyList::Array> arrayForKey(std::string_view key) const;
    std::optional<PropertyList::Dictionary> dictionaryForKey(std::string_view key) const;
    // Only a data value (bytes).
    std::optional<std::string> dataForKey(std::string_view key) const;
    // Every key and value of the domain.
    PropertyList::Dictionary dictionaryRepresentation() const;

    // ---- writes ----
    std::expected<void, UserDefaultsError> set(std::string_view key, PropertyList value);
    std::expected<void, UserDefaultsError> setBool(std::string_view key, bool value);
    std::expected<void, UserDefaultsError> setInteger(std::string_view key, std::int64_t value);
    std::expected<void, UserDefaultsError> setDouble(std::string_view key, double value);
    std::expected<void, UserDefaultsError> setString(std::string_view key, std::string value);
    std::expected<void, UserDefaultsError> setData(std::string_view key, std::string bytes);
    std::expected<void, UserDefaultsError> setStringArray(std::string_view key, const std::vector<std::string>& values);
    std::expected<void, UserDefaultsError> removeObject(std::string_view key);

    // Runs `writes` (which call the setters above) and writes the file once at its end, when
    // something changed. Batches may nest; the outermost one writes. Other threads wait while a
    // batch runs.
    std::expected<void, UserDefaultsError> batch(const std::function<void()>& writes);

    // Runs `writes` as batch() does, but writes the file on the writer thread and returns at once.
    // When that write fails, `onFailure` is called with the reason on the writer thread.
    void writeInBackground(const std::function<void()>& writes,
                           std::function<void(const UserDefaultsError&)> onFailure = {});

    // Waits for a background write under way, writes pending changes (none outside a batch) and
    // reads changes made by others.
    std::expected<void, UserDefaultsError> synchronize();

    // Rereads the file when another process changed it since it was last read or written.
    // Returns whether it was reread.
    bool reloadIfChangedOnDisk();

    // How many times the file has been written (diagnostics and tests).
    std::uint64_t fileWriteCount() const;

private:
    struct FileStamp {
        bool exists = false;
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t modifiedSeconds = 0, modifiedNanoseconds = 0;
        bool operator==(const FileStamp&) const = default;
    };

    FileStamp currentStamp() const;
    void loadLocked();
    std::expected<PropertyList::Dictionary, UserDefaultsError> readDiskLocked() const;
    std::expected<void, UserDefaultsError> changeLocked(std::string_view key, std::optional<PropertyList> value);
    // Runs `writes` as one batch; whether it was the outermost one and changed something, so
    // that the file is to be written.
    bool runWritesLocked(const std::function<void()>& writes);
    std::expected<void, UserDefaultsError> flushLocked();
    bool reloadIfChangedLocked();
    void writerLoop(std::stop_token stop);
    const PropertyList* findLocked(std::string_view key) const;

    std::filesystem::path folder_;
    std::string domain_;
    std::filesystem::path file_;

    // mutex_ guards the values; fileMutex_ (taken after mutex_, never before it) guards the file
    // and stamp_, so a background write holds it, not mutex_, while it waits for the disk.
    mutable std::recursive_mutex mutex_;
    mutable std::recursive_mutex fileMutex_;
    PropertyList::Dictionary values_;
    std::set<std::string, std::less<>> dirtyKeys_;
    FileStamp stamp_;
    bool backgroundWriteRequested_ = false;
    std::function<void(const UserDefaultsError&)> backgroundFailure_;
    std::condition_variable_any writerWake_;
    std::jthread writer_;
    std::optional<UserDefaultsError> loadError_;
    bool moveAsideBeforeWrite_ = false;
    int batchDepth_ = 0;
    std::atomic<std::uint64_t> writeCount_ = 0;
};

}  // namespace tandrel
