#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tandrel::test {

// Mach-O executable bytes for the given architectures ("arm64", "arm64e", "x86_64", "x86_64h",
// "i386"): a thin file (one 4 KiB slice with a header and a tiny load-command set) for one
// architecture, a fat file (big-endian fat header, slices at 4 KiB-aligned offsets) for several
// or when forceFat is set. `llvm-lipo-14 -archs` and `file` identify both. Throws
// std::invalid_argument on an unknown architecture or an empty list.
std::string makeMachO(const std::vector<std::string>& architectures, bool forceFat = false);

// A valid PNG of the given size (RGBA, uncompressed deflate blocks, fully transparent).
std::string makePng(int width, int height);

// An Apple icon file ("icns") holding the given chunks in order: each a four-character type
// ("ic07", "ic08", "ic13", ...) and its data.
std::string makeIcns(const std::vector<std::pair<std::string, std::string>>& chunks);

enum class InfoPlistFormat { xml, binary };

// Builds an application bundle in a folder for a test:
//   BundleBuilder(dir.path()).name("Foo").bundleIdentifier("com.x.foo").version("1.2.3").build("45")
//       .executable("Foo", {"arm64", "x86_64"}).infoPlistFormat(InfoPlistFormat::binary).write();
// writes dir/Foo.app/Contents/Info.plist (CFBundleIdentifier, CFBundleShortVersionString,
// CFBundleVersion, CFBundleExecutable, CFBundleName, CFBundlePackageType plus extras) and
// dir/Foo.app/Contents/MacOS/Foo (mode 0755). Without executable(), the executable is named
// after the bundle and holds arm64 and x86_64 slices. write() throws std::runtime_error on failure.
class BundleBuilder {
public:
    using Value = std::variant<std::string, std::int64_t, bool, double, std::vector<std::string>>;

    explicit BundleBuilder(std::filesystem::path root);

    BundleBuilder& name(std::string value);              // CFBundleName and the folder name
    BundleBuilder& folderName(std::string value);        // the bundle folder, default "<name>.app"
    BundleBuilder& bundleIdentifier(std::string value);  // CFBundleIdentifier
    BundleBuilder& version(std::string value);           // CFBundleShortVersionString
    BundleBuilder& build(std::string value);             // CFBundleVersion
    BundleBuilder& executable(std::string fileName, std::vector<std::string> architectures = {"arm64", "x86_64"});
    BundleBuilder& forceFat(bool value = true);          // a fat file even for one architecture
    BundleBuilder& noExecutable();                       // neither the key nor the file
    BundleBuilder& infoPlistFormat(InfoPlistFormat format);

    // Any further Info.plist key; also replaces a standard one.
    BundleBuilder& extra(const std::string& key, Value value);
    BundleBuilder& extra(const std::string& key, const char* value) { return extra(key, Value(std::string(value))); }
    BundleBuilder& extra(const std::string& key, int value) { return extra(key, Value(std::int64_t{value})); }
    BundleBuilder& extra(const std::string& key, std::int64_t value) { return extra(key, Value(value)); }
    BundleBuilder& extra(const std::string& key, bool value) { return extra(key, Value(value)); }
    BundleBuilder& extra(const std::string& key, double value) { return extra(key, Value(value)); }
    // Leaves a standard key out of Info.plist.
    BundleBuilder& without(const std::string& key);
    // Writes these bytes as Info.plist instead of generating it (for malformed-plist tests).
    BundleBuilder& rawInfoPlist(std::string bytes);
    // Any other file inside the bundle, relative to the bundle folder.
    BundleBuilder& file(const std::filesystem::path& relative, std::string contents);
    // An empty folder inside the bundle (for example Contents/Frameworks/Sparkle.framework).
    BundleBuilder& folder(const std::filesystem::path& relative);
    // A symbolic link inside the bundle pointing at `target` (written as given).
    BundleBuilder& symlink(const std::filesystem::path& relative, std::filesystem::path target);
    // Writes no Contents/Info.plist at all.
    BundleBuilder& noInfoPlist();

    // Writes the bundle and returns its path.
    std::filesystem::path write() const;

private:
    std::filesystem::path root_;
    std::string name_ = "Fixture";
    std::optional<std::string> folderName_;
    std::string bundleIdentifier_ = "com.example.fixture";
    std::string version_ = "1.0";
    std::string build_ = "1";
    std::optional<std::string> executableName_;
    std::vector<std::string> architectures_ = {"arm64", "x86_64"};
    bool forceFat_ = false;
    bool hasExecutable_ = true;
    InfoPlistFormat format_ = InfoPlistFormat::xml;
    std::vector<std::pair<std::string, Value>> extras_;
    std::set<std::string> omitted_;
    std::optional<std::string> rawInfoPlist_;
    std::vector<std::pair<std::filesystem::path, std::string>> files_;
    std::vector<std::filesystem::path> folders_;
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> symlinks_;
    bool hasInfoPlist_ = true;
};

}  // namespace tandrel::test
