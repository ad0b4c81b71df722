#include "base/CheckMemo.h"

#include <sys/stat.h>


namespace tandrel {

namespace {

thread_local CheckMemo* tCurrent = nullptr;

std::filesystem::path resolved(const std::filesystem::path& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error).lexically_normal();
    if (error) return {};
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, error);
    return error ? std::filesystem::path() : canonical;
}

long long nanoseconds(const timespec& time) { return (long long)time.tv_sec * 1'000'000'000LL + time.tv_nsec; }

}  // namespace

CheckMemo::CheckMemo(std::filesystem::path privateFolder) : privateFolder_(resolved(privateFolder)) {}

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
    return text.size() > folder.size() + 1 && text.compare(0, folder.size(), folder) == 0 && text[folder.size()] == '/';
}

std::optional<std::string> CheckMemo::find(const std::string& key) const {
    const auto found = answers_.find(key);
    if (found == answers_.end()) return std::nullopt;
    return found->second;
}

void CheckMemo::remember(std::string key, std::string answer) { answers_[std::move(key)] = std::move(answer); }

std::optional<std::string> CheckMemo::fileKey(const std::filesystem::path& path) const {
    if (isPrivate(path)) return "private:" + resolved(path).string();
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return "file:" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
           std::to_string(info.st_size) + ":" + std::to_string(nanoseconds(info.st_mtim)) + ":" +
           std::to_string(nanoseconds(info.st_ctim));
}

}  // namespace tandrel
