#pragma once

#include <filesystem>
#include <string>

namespace tandrel::test {

// A private temporary folder that is removed, with everything in it, when it goes out of scope.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "tandrel-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

    // Writes a file (creating parent folders) and returns its path.
    std::filesystem::path write(const std::filesystem::path& relative, const std::string& contents) const;

private:
    std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);

}  // namespace tandrel::test
