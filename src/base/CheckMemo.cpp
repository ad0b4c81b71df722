/*
 * Remembers the answers of checks on files and folders under keys made from file system metadata,
 * for as long as a Scope is open on the thread. The Scope makes its memo the current one and puts
 * the previous one back when it ends; with no memo, forTree and forFiles just run the check.
 * Otherwise they take a fingerprint, look for a known answer, run the check on a miss and take the
 * fingerprint again. The answer is kept only if both fingerprints agree and the newest change is
 * older than the clock reading taken before the first.
 */
#include "base/CheckMemo.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "base/Crypto.h"

namespace tandrel {

namespace {

// One pointer per thread, not owning: work handed to another thread does not see this thread's
// memo.
thread_local CheckMemo* tCurrent = nullptr;

// Makes the path absolute and resolves links in the part that exists, so the path itself need not
// exist. An error gives an empty path, which isPrivate takes as not private.
std::filesystem::path resolved(const std::filesystem::path& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error).lexically_normal();
    if (error) return {};
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, error);
    return error ? std::filesystem::path() : canonical;
}

long long nanoseconds(const timespec& time) { return (long long)time.tv_sec * 1'000'000'000LL + time.tv_nsec; }

// The change time is included because a program can set a modification time back, while doing so
// moves the change time on.
std::string statFields(const struct stat& info) {
    const char type = S_ISDIR(info.st_mode) ? 'd' : S_ISREG(info.st_mode) ? 'f' : S_ISLNK(info.st_mode) ? 'l' : 'o';
    return std::string(1, type) + ":" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
           std::to_string(info.st_size) + ":" + std::to_string(nanoseconds(info.st_mtim)) + ":" +
           std::to_string(nanoseconds(info.st_ctim));
}

// Appends "<relative path>\0<fields>\n" for every entry below `folder` and keeps the newest
// change time seen; false when a folder cannot be listed or an entry examined.
bool collectTree(const std::filesystem::path& folder, const std::string& prefix, std::vector<std::string>& lines,
                 long long& newestChange) {
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return false;
    // A failed increment turns the iterator into the end iterator, so the loop just stops; the
    // return after it reports the error.
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::filesystem::path child = it->path();
        struct stat info {};
        // A symbolic link is recorded as itself and not followed, so the walk cannot leave the
        // tree or run in circles.
        if (::lstat(child.c_str(), &info) != 0) return false;
        const std::string relative = prefix + child.filename().string();
        lines.push_back(relative + std::string(1, '\0') + statFields(info) + "\n");
        newestChange = std::max(newestChange, nanoseconds(info.st_ctim));
        if (S_ISDIR(info.st_mode) && !collectTree(child, relative + "/", lines, newestChange)) return false;
    }
    return !error;
}

struct TreeState {
    std::string key;
    long long newestChange = 0;
};

std::optional<TreeState> treeState(const std::filesystem::path& folder) {
    struct stat root {};
    // The root has to be a real folder; a link to one gives no state.
    if (::lstat(folder.c_str(), &root) != 0 || !S_ISDIR(root.st_mode)) return std::nullopt;
    TreeState state;
    std::vector<std::string> lines;
    if (!collectTree(folder, "", lines, state.newestChange)) return std::nullopt;
    // Directory listings come in no particular order, so without sorting the same tree could hash
    // differently.
    std::ranges::sort(lines);
    Sha256Hasher hasher;
    // The root enters by device and inode, without its name or times, so renaming the whole folder
    // within its file system leaves the key unchanged.
    hasher.update(std::to_string(root.st_dev) + ":" + std::to_string(root.st_ino) + "\n");
    for (const std::string& line : lines) hasher.update(line);
    state.key = "tree:" + toHex(hasher.finish());
    return state;
}

// The file system's clock: the coarse real-time clock that stamps change times.
long long fileSystemNow() {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return nanoseconds(now);
}

}  // namespace

CheckMemo::CheckMemo(std::filesystem::path privateFolder) : privateFolder_(resolved(privateFolder)) {}

// previous_ has to be read before tCurrent is replaced. Scopes must end in reverse order on the
// thread that opened them, or the pointer would be restored to the wrong memo.
CheckMemo::Scope::Scope(std::filesystem::path privateFolder)
    : memo_(new CheckMemo(std::move(privateFolder))), previous_(tCurrent) {
    tCurrent = memo_.get();
}

CheckMemo::Scope::~Scope() { tCurrent = previous_; }

CheckMemo* CheckMemo::current() { return tCurrent; }

bool CheckMemo::isPrivate(const std::filesystem::path& path) const {
    if (privateFolder_.empty()) return false;
    const std::filesystem::path full = resolved(path);
    if (full.empty()) return false;
    const std::string folder = privateFolder_.string();
    const std::string text = full.string();
    // The folder itself does not count, and the slash test keeps out siblings: for /t/ab, the path
    // /t/ab/x has a slash at index 5, while /t/abc/x has a c there.
    return text.size() > folder.size() + 1 && text.compare(0, folder.size(), folder) == 0 && text[folder.size()] == '/';
}

std::optional<std::string> CheckMemo::find(const std::string& key) const {
    const auto found = answers_.find(key);
    if (found == answers_.end()) return std::nullopt;
    return found->second;
}

void CheckMemo::remember(std::string key, std::string answer) { answers_[std::move(key)] = std::move(answer); }

// A private file is keyed by its path alone, so its key stays the same when its content changes
// and exists even when the file does not. Other files are keyed by what stat reports, through
// links, and have no key if that fails.
std::optional<std::string> CheckMemo::fileKey(const std::filesystem::path& path) const {
    if (isPrivate(path)) return "private:" + resolved(path).string();
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return "file:" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
           std::to_string(info.st_size) + ":" + std::to_string(nanoseconds(info.st_mtim)) + ":" +
           std::to_string(nanoseconds(info.st_ctim));
}

std::optional<std::string> CheckMemo::treeKey(const std::filesystem::path& folder) {
    auto state = treeState(folder);
    if (!state) return std::nullopt;
    return std::move(state->key);
}

std::optional<std::string> CheckMemo::forTree(std::string_view kind, const std::filesystem::path& folder,
                                              const std::function<std::optional<std::string>()>& check) {
    CheckMemo* memo = current();
    if (memo == nullptr) return check();
    // The clock is read before the tree is walked, so a change made during the walk or later is
    // stamped no earlier than startedAt.
    long long startedAt = fileSystemNow();
    std::optional<TreeState> before = treeState(folder);
    if (!before) return check();
    // A tree changed in the clock tick the check begins in could change again within that tick
    // without moving its times on, so its answer could not be kept (below). A tree just unpacked or
    // moved is such a tree: wait for the next tick, a few milliseconds, and look at it again.
    for (int tries = 0; before->newestChange >= startedAt && tries < 50; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        startedAt = fileSystemNow();
        before = treeState(folder);
        if (!before) return check();
    }
    // The kind keeps answers of different checks on the same tree apart.
    const std::string key = std::string(kind) + "\n" + before->key;
    if (auto known = memo->find(key)) return known;
    std::optional<std::string> answer = check();
    // A tree still changed in the tick the check began in is not kept.
    const auto after = treeState(folder);
    // Equal keys show that the tree did not change while the check ran. An absent answer is passed
    // on but not stored, so the next call checks again.
    if (answer && after && after->key == before->key && before->newestChange < startedAt) memo->remember(key, *answer);
    return answer;
}

std::optional<std::string> CheckMemo::forFiles(std::string_view kind, const std::vector<std::filesystem::path>& files,
                                               const std::function<std::optional<std::string>()>& check) {
    CheckMemo* memo = current();
    // Without files the key would be the kind alone, so the check runs unremembered.
    if (memo == nullptr || files.empty()) return check();
    struct FilesState {
        std::string key;
        long long newestChange = 0;
    };
    auto state = [&files] {
        FilesState out;
        for (const std::filesystem::path& file : files) {
            struct stat info {};
            if (::stat(file.c_str(), &info) != 0) {
                // A missing file still takes its place in the key, so its later appearance gives a
                // new key. The order of the list matters too.
                out.key += "absent\n";
                continue;
            }
            out.key += statFields(info) + "\n";
            out.newestChange = std::max(out.newestChange, nanoseconds(info.st_ctim));
        }
        return out;
    };
    // Unlike forTree there is no wait for the next tick: files changed in the current one are
    // checked, and the answer is not stored.
    const long long startedAt = fileSystemNow();
    const FilesState before = state();
    // The files' identities, not their names: the answer follows a tree that is moved whole.
    const std::string key = std::string(kind) + "\n" + before.key;
    if (auto known = memo->find(key)) return known;
    std::optional<std::string> answer = check();
    // Files still changed in the tick the check began in are not kept.
    if (answer && state().key == before.key && before.newestChange < startedAt) memo->remember(key, *answer);
    return answer;
}

}  // namespace tandrel
