/*
 * Keeps a domain's values in memory and mirrors them to one property-list file. Readers copy out
 * of values_ under mutex_, while changes go through changeLocked(), which notes the key in
 * dirtyKeys_ and writes through flushLocked() unless a batch is open. Before a write,
 * reloadIfChangedLocked() compares the file's stamp with stamp_ and merges foreign changes under
 * the unwritten ones. writerLoop() does the same work on its own thread, letting go of mutex_
 * while the disk is busy. Methods ending in Locked expect the caller to hold mutex_, and mutex_ is
 * taken before fileMutex_ wherever both are needed.
 */
#include "platform/UserDefaults.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <sys/stat.h>

#include "base/ThreadPriority.h"
#include "base/Files.h"
#include "base/Text.h"

namespace tandrel {

namespace {

// The size limit readDiskLocked() hands to guardedRead(): 8 * 1024 * 1024 = 8388608 bytes.
constexpr std::uintmax_t kMaxDomainFileBytes = 8 * 1024 * 1024;

// std::from_chars does not skip white space, so both number readers call this first. Empty or
// all-blank text gives an empty view, since substr() accepts an offset equal to the size.
std::string_view skipLeadingSpace(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\f' || text[i] == '\v'))
        ++i;
    return text.substr(i);
}

// The number a text starts with, as the platform's numeric text readers take it: leading white
// space skipped, an optional sign, then the longest number; 0 when there is none.
double leadingDouble(std::string_view text) {
    text = skipLeadingSpace(text);
    // std::from_chars takes a leading minus but refuses a plus, so "+2.5" would otherwise read as
    // 0.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)end;
    if (error != std::errc()) return 0;
    return value;
}

// Reads the whole number a text starts with and ignores what follows: "12px" gives 12, "3.9" gives
// 3, "abc" gives 0. A number beyond 64 bits is held to the nearest limit.
std::int64_t leadingInteger(std::string_view text) {
    text = skipLeadingSpace(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)end;
    // from_chars leaves value untouched when the number does not fit, so the sign has to come from
    // the text: "-99999999999999999999" gives the minimum, the same digits without the minus the
    // maximum.
    if (error == std::errc::result_out_of_range)
        return (!text.empty() && text.front() == '-') ? std::numeric_limits<std::int64_t>::min()
                                                      : std::numeric_limits<std::int64_t>::max();
    if (error != std::errc()) return 0;
    return value;
}

// Converting a double outside the target range is undefined behaviour in C++, so NaN and both ends
// are settled before the cast. The cast itself drops the fraction: 2.9 gives 2 and -2.9 gives -2.
std::int64_t clampToInteger(double value) {
    if (std::isnan(value)) return 0;
    // The literal is not representable as a double and rounds up to 2^63, one past the largest
    // integer. That is why the test is >= and not >.
    if (value >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// to_chars without a precision writes the shortest text that reads back as the same double,
// whatever the locale: 0.1 gives "0.1" and 2.0 gives "2".
std::string numberText(double value) {
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (error != std::errc()) return "0";
    return std::string(buffer, end);
}

}  // namespace

// file_ is built from folder_ and domain_, so those two must stay declared before it in the class.
// A file that cannot be read does not make construction fail; the reason is kept for loadError().
UserDefaults::UserDefaults(std::filesystem::path folder, std::string domain)
    : folder_(std::move(folder)), domain_(std::move(domain)), file_(folder_ / (domain_ + ".plist")) {
    std::lock_guard lock(mutex_);
    std::lock_guard file(fileMutex_);
    loadLocked();
}

// The writer is joined before mutex_ is taken, because it needs mutex_ to finish its round;
// joining with the lock held would deadlock.
UserDefaults::~UserDefaults() {
    if (writer_.joinable()) {
        writer_.request_stop();
        writer_.join();
    }
    // Whatever was handed on and not written yet.
    std::lock_guard lock(mutex_);
    // The result is dropped because a destructor has no caller to report to. Callers that need to
    // know about a failure call synchronize() first.
    if (batchDepth_ == 0 && !dirtyKeys_.empty()) (void)flushLocked();
}

std::optional<UserDefaultsError> UserDefaults::loadError() const {
    std::lock_guard lock(mutex_);
    return loadError_;
}

// Takes the file's identity for comparing with stamp_. lstat() looks at a link itself and not at
// its target, and when it fails the default stamp with exists false comes back. Device and inode
// reveal a file that was replaced by another of the same size and time.
UserDefaults::FileStamp UserDefaults::currentStamp() const {
    struct stat info {};
    if (::lstat(file_.c_str(), &info) != 0) return {};
    FileStamp stamp;
    stamp.exists = true;
    stamp.device = static_cast<std::uint64_t>(info.st_dev);
    stamp.inode = static_cast<std::uint64_t>(info.st_ino);
    stamp.size = static_cast<std::uint64_t>(info.st_size);
    stamp.modifiedSeconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    stamp.modifiedNanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    return stamp;
}

// An absent file is an empty domain and not an error, so a first run starts without a loadError_.
// Anything present that guardedRead() or the parser refuses is reported as unreadable.
std::expected<PropertyList::Dictionary, UserDefaultsError> UserDefaults::readDiskLocked() const {
    if (!currentStamp().exists) return PropertyList::Dictionary{};
    GuardedReadOptions options;
    options.requireRegularFile = true;
    options.requireOwnedByUser = true;
    options.refuseReadableByOthers = false;  // an editor may have left it 0644; we write 0600
    options.refuseWritableByOthers = true;
    options.maxBytes = kMaxDomainFileBytes;
    auto bytes = guardedRead(file_, options);
    if (!bytes) return std::unexpected(UserDefaultsError{UserDefaultsError::Kind::unreadable, bytes.error().description()});
    auto plist = readPropertyList(*bytes);
    // A well-formed list whose root is, say, an array is refused as well, since the domain needs a
    // dictionary of keys. In that case there is no parser error to append, so the message just
    // ends with a full stop.
    if (!plist || plist->asDictionary() == nullptr)
        return std::unexpected(UserDefaultsError{
            UserDefaultsError::Kind::unreadable,
            "The settings file " + file_.string() + " is not a readable property list" +
                (plist ? std::string(".") : ": " + plist.error().description())});
    return *plist->asDictionary();
}

// Replaces values_ with what is on disk, so changes not written yet must be set aside by the
// caller, as reloadIfChangedLocked() does. Needs both mutexes.
void UserDefaults::loadLocked() {
    // The stamp is taken before the read. If the file changes in between, stamp_ is the older one
    // and the next comparison rereads; taken afterwards, it would hide that change.
    stamp_ = currentStamp();
    auto disk = readDiskLocked();
    if (disk) {
        values_ = std::move(*disk);
        loadError_.reset();
        // A readable or absent file leaves nothing to preserve, so an earlier request to move it
        // aside is withdrawn.
        moveAsideBeforeWrite_ = false;
    } else {
        // Keep whatever is in memory (nothing on the first load); the bad file is moved aside
        // before the next write.
        loadError_ = disk.error();
        moveAsideBeforeWrite_ = true;
    }
}

// The pointer leads into values_ and holds only while mutex_ is held and the entry is not changed.
// The public readers therefore copy the value before they return.
const PropertyList* UserDefaults::findLocked(std::string_view key) const {
    auto found = values_.find(key);
    return found == values_.end() ? nullptr : &found->second;
}

bool UserDefaults::hasKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return findLocked(key) != nullptr;
}

std::optional<PropertyList> UserDefaults::object(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const PropertyList* value = findLocked(key);
    if (value == nullptr) return std::nullopt;
    return *value;
}

// Tries the stored kinds in turn and gives false for those that have no flag reading, such as
// arrays. A text is compared without regard to case or surrounding space, then read as a number: "
// Yes " and "2 items" are true, "0" and "maybe" are false.
bool UserDefaults::boolForKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const PropertyList* value = findLocked(key);
    if (value == nullptr) return false;
    if (auto flag = value->asBool()) return *flag;
    if (auto integer = value->asInteger()) return *integer != 0;
    if (value->asUnsignedInteger()) return true;  // above the signed range, so not 0
    if (auto real = value->asReal()) return *real != 0;
    if (const std::string* text = value->asString()) {
        const std::string lowered = toLower(trimWhitespace(*text));
        if (lowered == "yes" || lowered == "true") return true;
        if (lowered == "no" || lowered == "false") return false;
        return leadingInteger(*text) != 0;
    }
    return false;
}

// Reals lose their fraction and are held to the integer range, flags give 1 or 0, and texts go
// through leadingInteger(). Arrays, dictionaries and data give 0, just like an absent key.
std::int64_t UserDefaults::integerForKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const PropertyList* value = findLocked(key);
    if (value == nullptr) return 0;
    if (auto integer = value->asInteger()) return *integer;
    // Answers with the maximum without looking at the number, which suits only values that
    // asInteger() has declined. Keep this test after that one.
    if (value->asUnsignedInteger()) return std::numeric_limits<std::int64_t>::max();
    if (auto real = value->asReal()) return clampToInteger(*real);
    if (auto flag = value->asBool()) return *flag ? 1 : 0;
    if (const std::string* text = value->asString()) return leadingInteger(*text);
    return 0;
}

double UserDefaults::doubleForKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const PropertyList* value = findLocked(key);
    if (value == nullptr) return 0;
    if (auto number = value->asNumber()) return *number;
    // The conversion rounds, because a double holds whole numbers exactly only up to 2^53.
    if (auto large = value->asUnsignedInteger()) return static_cast<double>(*large);
    if (auto flag = value->asBool()) return *flag ? 1.0 : 0.0;
    if (const std::string* text = value->asString()) return leadingDouble(*text);
    return 0;
}

// A flag reads as "1" or "0" and not as a word, so boolForKey() and integerForKey() would read the
// text back the same way. Containers and data give nothing.
std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const PropertyList* value = findLocked(key);
    if (value == nullptr) return std::nullopt;
    if (const std::string* text = value->asString()) return *text;
    if (auto integer = value->asInteger()) return std::to_string(*integer);
    if (auto large = value->asUnsignedInteger()) return std::to_string(*large);
    if (auto real = value->asReal()) return numberText(*real);
    if (auto flag = value->asBool()) return std::string(*flag ? "1" : "0");
    return std::nullopt;
}

std::optional<std::vector<std::string>> UserDefaults::stringArrayForKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const PropertyList* value = findLocked(key);
    if (value == nullptr || value->asArray() == nullptr) return std::nullopt;
    std::vector<std::string> texts;
    for (const PropertyList& element : *value->asArray()) {
        const std::string* text = element.asString();
        // One element of another kind makes the whole result absent, so callers never get a
        // shortened list. An empty array gives an empty vector, not an absent one.
        if (text == nullptr) return std::nullopt;
        texts.push_back(*text);
    }
    return texts;
}

std::optional<PropertyList::Array> UserDefaults::arrayForKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const PropertyList* value = findLocked(key);
    if (value == nullptr || value->asArray() == nullptr) return std::nullopt;
    return *value->asArray();
}

std::optional<PropertyList::Dictionary> UserDefaults::dictionaryForKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const PropertyList* value = findLocked(key);
    if (value == nullptr || value->asDictionary() == nullptr) return std::nullopt;
    return *value->asDictionary();
}

// The bytes come back in a std::string and may contain zeros, so use its size and not c_str(). A
// stored text is not converted.
std::optional<std::string> UserDefaults::dataForKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const PropertyList* value = findLocked(key);
    if (value == nullptr || value->asData() == nullptr) return std::nullopt;
    return *value->asData();
}

// A copy of memory as it stands, including changes that have not reached the file yet.
PropertyList::Dictionary UserDefaults::dictionaryRepresentation() const {
    std::lock_guard lock(mutex_);
    return values_;
}

// The single path for setting (a value) and removing (nullopt). Memory changes first: if the write
// then fails, the new value stays visible and its key stays in dirtyKeys_ for the next write.
// Inside a batch, success means only that memory was changed. Setting an equal value still counts
// as a change and writes the file.
std::expected<void, UserDefaultsError> UserDefaults::changeLocked(std::string_view key,
                                                                   std::optional<PropertyList> value) {
    if (value) {
        auto found = values_.find(key);
        if (found == values_.end())
            values_.emplace(std::string(key), std::move(*value));
        else
            found->second = std::move(*value);
    } else if (auto found = values_.find(key); found != values_.end()) {
        values_.erase(found);
    } else {
        return {};  // removing an absent key changes nothing
    }
    // Removed keys are recorded too. A key that is in dirtyKeys_ but not in values_ is how
    // reloadIfChangedLocked() recognises a removal.
    dirtyKeys_.emplace(key);
    if (batchDepth_ > 0) return {};
    return flushLocked();
}

// mutex_ is recursive, so this can be called from the function given to batch(), whose thread
// already holds it.
std::expected<void, UserDefaultsError> UserDefaults::set(std::string_view key, PropertyList value) {
    std::lock_guard lock(mutex_);
    return changeLocked(key, std::move(value));
}

// The typed setters wrap the value and go through set(), so locking, batching and failure work
// alike for them.
std::expected<void, UserDefaultsError> UserDefaults::setBool(std::string_view key, bool value) {
    return set(key, PropertyList::boolean(value));
}

std::expected<void, UserDefaultsError> UserDefaults::setInteger(std::string_view key, std::int64_t value) {
    return set(key, PropertyList::integer(value));
}

std::expected<void, UserDefaultsError> UserDefaults::setDouble(std::string_view key, double value) {
    return set(key, PropertyList::real(value));
}

std::expected<void, UserDefaultsError> UserDefaults::setString(std::string_view key, std::string value) {
    return set(key, PropertyList::string(std::move(value)));
}

std::expected<void, UserDefaultsError> UserDefaults::setData(std::string_view key, std::string bytes) {
    return set(key, PropertyList::data(std::move(bytes)));
}

std::expected<void, UserDefaultsError> UserDefaults::setStringArray(std::string_view key,
                                                                    const std::vector<std::string>& values) {
    // An empty input stores an empty array; it does not remove the key.
    PropertyList::Array elements;
    elements.reserve(values.size());
    for (const std::string& value : values) elements.push_back(PropertyList::string(value));
    return set(key, PropertyList::array(std::move(elements)));
}

std::expected<void, UserDefaultsError> UserDefaults::removeObject(std::string_view key) {
    std::lock_guard lock(mutex_);
    return changeLocked(key, std::nullopt);
}

// A depth above 0 makes changeLocked() put off its write. The result is true just for the
// outermost call with keys to write: with two nested batches the inner one returns at depth 1 and
// gives false. Keys left over from an earlier failed write count as well.
bool UserDefaults::runWritesLocked(const std::function<void()>& writes) {
    ++batchDepth_;
    try {
        writes();
    } catch (...) {
        // Without this, a throwing callback would leave the depth raised and later changes would
        // never be written. What the callback changed before it threw stays in memory and in
        // dirtyKeys_ for a later write.
        --batchDepth_;
        throw;
    }
    --batchDepth_;
    return batchDepth_ == 0 && !dirtyKeys_.empty();
}

std::expected<void, UserDefaultsError> UserDefaults::batch(const std::function<void()>& writes) {
    std::lock_guard lock(mutex_);
    if (!runWritesLocked(writes)) return {};
    return flushLocked();
}

void UserDefaults::writeInBackground(const std::function<void()>& writes,
                                     std::function<void(const UserDefaultsError&)> onFailure) {
    std::lock_guard lock(mutex_);
    if (!runWritesLocked(writes)) return;  // nothing changed, or an outer batch writes
    // Set under mutex_, which the writer holds when it tests the flag, so a request made just
    // before the writer starts to wait is not missed.
    backgroundWriteRequested_ = true;
    // One handler serves the whole domain: a new one replaces the last, and a call without one
    // leaves the earlier handler in place.
    if (onFailure) backgroundFailure_ = std::move(onFailure);
    // The thread is started on the first request, so a domain without background writes has none.
    // It begins by waiting for mutex_, which this method still holds.
    if (!writer_.joinable()) writer_ = std::jthread([this](std::stop_token stop) {
            enterBackgroundPriority();
            writerLoop(stop);
        });
    writerWake_.notify_one();
}

// Holds mutex_ except while it waits, writes to the disk or reports a failure. A failed write is
// not repeated by itself; its keys wait for the next request, synchronous write or the destructor.
void UserDefaults::writerLoop(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // The wait ends on a request or on a stop. When both are there, the request is served
        // first and the loop ends on its next turn.
        writerWake_.wait(lock, stop, [this] { return backgroundWriteRequested_; });
        if (!backgroundWriteRequested_) return;  // stopping; the destructor writes what is left
        // Cleared before the work, so that a request arriving during the disk write sets it again
        // and gets a round of its own.
        backgroundWriteRequested_ = false;
        if (batchDepth_ > 0 || dirtyKeys_.empty()) continue;  // written meanwhile

        // Take what memory holds now and write it without holding the values, so readers and
        // writers of the values do not wait for the disk; the file stays held until it is written.
        std::unique_lock file(fileMutex_);
        reloadIfChangedLocked();
        std::expected<void, UserDefaultsError> written;
        if (auto folder = createPrivateFolder(folder_); !folder) {
            written = std::unexpected(UserDefaultsError{UserDefaultsError::Kind::writeFailed, folder.error().description()});
        } else if (moveAsideBeforeWrite_) {
            // flushLocked() locks fileMutex_ a second time on this thread, which works because
            // that mutex is recursive.
            written = flushLocked();  // rare: keep the move-aside in one place
        } else {
            // Turned into bytes while mutex_ is still held. After that the write depends on bytes
            // alone and values_ may change freely.
            auto bytes = writePropertyList(PropertyList::dictionary(values_), PlistFormat::binary);
            const auto keys = std::move(dirtyKeys_);
            // A moved-from set has no guaranteed content, so it is emptied explicitly. Keys
            // changed during the write collect here and are not mistaken for written ones.
            dirtyKeys_.clear();
            lock.unlock();
            if (!bytes)
                written = std::unexpected(UserDefaultsError{UserDefaultsError::Kind::writeFailed, bytes.error().description()});
            else if (auto result = atomicWrite(file_, *bytes, 0600); !result)
                written = std::unexpected(UserDefaultsError{UserDefaultsError::Kind::writeFailed, result.error().description()});
            else
                stamp_ = currentStamp();
            // Counted while the file is still held: a synchronize() that waited for this write
            // sees it counted.
            if (written) ++writeCount_;
            // fileMutex_ must go before mutex_ is taken again. A thread in flushLocked() holds
            // mutex_ and waits for the file, and taking them the other way round here would
            // deadlock with it.
            file.unlock();
            lock.lock();
            if (!written) {
                // Not written: the keys are still to be written by the next write.
                for (const std::string& key : keys) dirtyKeys_.insert(key);
            }
        }
        // The file is let go before the values are: another thread may hold the values and wait
        // for the file (a synchronize() right after the report).
        if (file.owns_lock()) file.unlock();
        if (!written && backgroundFailure_) {
            // The handler is copied because writeInBackground() may replace it once mutex_ is
            // released. It runs without either lock, so it may call this object and does not hold
            // up other threads.
            auto report = backgroundFailure_;
            const UserDefaultsError error = written.error();
            lock.unlock();
            report(error);
            lock.lock();
        }
    }
}

// With pending keys, flushLocked() both merges and writes; otherwise a reread is enough. A reread
// that fails still returns success here and shows up in loadError().
std::expected<void, UserDefaultsError> UserDefaults::synchronize() {
    std::lock_guard lock(mutex_);
    if (batchDepth_ == 0 && !dirtyKeys_.empty()) return flushLocked();
    reloadIfChangedOnDisk();  // waits for a background write under way
    return {};
}

bool UserDefaults::reloadIfChangedOnDisk() {
    std::lock_guard lock(mutex_);
    std::lock_guard file(fileMutex_);
    return reloadIfChangedLocked();
}

// Merges by key: with a=1 unwritten here and a=5, b=2 on disk, memory ends with a=1, b=2. Keys
// without an unwritten change take the state on disk, including removals made there. Needs both
// mutexes, and returns true even if the reread failed.
bool UserDefaults::reloadIfChangedLocked() {
    if (currentStamp() == stamp_) return false;
    // Keep what was changed here and not written yet.
    PropertyList::Dictionary pending;
    std::set<std::string, std::less<>> removed;
    for (const std::string& key : dirtyKeys_) {
        if (const PropertyList* value = findLocked(key))
            pending.emplace(key, *value);
        else
            removed.insert(key);
    }
    // This replaces values_, so pending and removed have to be complete by now.
    loadLocked();
    for (auto& [key, value] : pending) values_.insert_or_assign(key, std::move(value));
    for (const std::string& key : removed) values_.erase(key);
    return true;
}

// Merges, moves an unreadable file out of the way, then writes the whole domain and not just the
// changed keys. On each failure it returns before dirtyKeys_ is cleared, so the next write tries
// those keys again.
std::expected<void, UserDefaultsError> UserDefaults::flushLocked() {
    // Take over what another process wrote since the file was last read, keeping our own changes.
    std::lock_guard file(fileMutex_);
    reloadIfChangedLocked();

    if (auto folder = createPrivateFolder(folder_); !folder)
        return std::unexpected(UserDefaultsError{UserDefaultsError::Kind::writeFailed, folder.error().description()});

    if (moveAsideBeforeWrite_) {
        std::error_code error;
        std::filesystem::path aside = file_;
        aside += ".unreadable";
        // Must come before atomicWrite(), which would put the new file in place of the old
        // contents. An earlier ".unreadable" file is replaced by the rename.
        std::filesystem::rename(file_, aside, error);
        // A failed rename does not matter when the file has disappeared meanwhile.
        // symlink_status() does not follow links, so a link to a missing target still counts as
        // present.
        if (error && std::filesystem::exists(std::filesystem::symlink_status(file_)))
            return std::unexpected(UserDefaultsError{
                UserDefaultsError::Kind::writeFailed,
                "The unreadable settings file " + file_.string() + " could not be moved aside: " + error.message()});
        // Cleared as soon as the move is done: if the write below fails, the next try must not
        // look for the old file again.
        moveAsideBeforeWrite_ = false;
    }

    auto bytes = writePropertyList(PropertyList::dictionary(values_), PlistFormat::binary);
    if (!bytes)
        return std::unexpected(UserDefaultsError{UserDefaultsError::Kind::writeFailed, bytes.error().description()});
    if (auto written = atomicWrite(file_, *bytes, 0600); !written)
        return std::unexpected(UserDefaultsError{UserDefaultsError::Kind::writeFailed, written.error().description()});
    ++writeCount_;
    dirtyKeys_.clear();
    // Records our own write, so that it is not taken for another process's change next time.
    stamp_ = currentStamp();
    return {};
}

// Needs no lock because the counter is atomic, so it does not wait for a write under way.
std::uint64_t UserDefaults::fileWriteCount() const { return writeCount_; }

}  // namespace tandrel
