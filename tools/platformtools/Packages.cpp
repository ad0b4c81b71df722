// pkgutil and spctl over our flat-package reader (platform/XarArchive):
//
//   pkgutil --check-signature <pkg>       checks the table of contents, every file's checksums, the
//                                         RSA signature and its chain against the anchors, and
//                                         prints the status, notarization, timestamp and chain lines
//   pkgutil --expand-full <pkg> <folder>  writes the archive into the new folder, each component's
//                                         Payload and Scripts expanded into folders of those names
//   pkgutil --pkg-info-plist <identifier> prints the installer receipt of that package
//   spctl --assess --type install [--verbose[=N]] <pkg>
//                                         accepts a Developer ID package only when the notarization
//                                         service names it notarized
//   installer -pkg <pkg> -target <volume>  checks the package as pkgutil does (a signature must
//                                         verify), expands each component's payload under its
//                                         install location on the volume (existing files are
//                                         replaced, never written through) and writes a receipt per
//                                         component; the package's own scripts are not run here
//
// The anchors are Apple's roots in the program's resources and the notarization service answers
// "not notarized" for everything, unless "platformtools.json" beside the path the tool was
// started under says otherwise (a test configuration: {"anchors": [files], "notarizedPackages":
// [checksums], "revokedPackages": [checksums], "receiptsFolder": folder, "targetRoot": folder the
// volume "/" stands for}). The file sits with the
// tool itself, so it changes nothing that replacing the tool could not.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/Files.h"
#include "base/Json.h"
#include "base/Xml.h"
#include "platform/CodeSigningAnchors.h"
#include "platform/NotarizationOracle.h"
#include "platform/XarArchive.h"

namespace fs = std::filesystem;

namespace tandrel::platformtools {

namespace {

// Both markers are matched as certificate extension OIDs by isDeveloperIdInstaller: this one must
// be on the first certificate of the chain, the next one on the second. Finding only one of them
// is not enough.
constexpr std::string_view kDeveloperIdInstallerMarker = "1.2.840.113635.100.6.1.14";
constexpr std::string_view kDeveloperIdIntermediateMarker = "1.2.840.113635.100.6.2.6";
// Upper limit handed to readAll for a PackageInfo. A larger one makes componentInfo return
// nothing, which the installer treats as an unusable component and expansion treats as the
// location "/".
constexpr std::uint64_t kMaxPackageInfoBytes = 1024 * 1024;

// The settings shared by the three tools. The defaults below are what holds without a
// configuration file: empty lists, so no package is named notarized or revoked, and the system's
// own folders.
struct Configuration {
    CodeSigningAnchors anchors;
    // Compared with the checksum of a package's table of contents (tocChecksumHex), not with a
    // hash of the whole package file. The same holds for the revoked set.
    std::set<std::string> notarized;
    std::set<std::string> revoked;
    fs::path receiptsFolder = "/var/db/receipts";
    // Stands in for the volume only when installer is given exactly "/" as its target; another
    // target is used as typed.
    fs::path targetRoot = "/";
};

// Returns nothing and fills problem when the file exists but cannot be used, so callers stop there
// instead of falling back to the production anchors. Having no file at all is a normal case and
// succeeds.
std::optional<Configuration> loadConfiguration(const fs::path& invokedAs, std::string& problem) {
    Configuration configuration;
    const fs::path folder = invokedAs.has_parent_path() ? invokedAs.parent_path() : fs::path(".");
    const fs::path file = folder / "platformtools.json";
    std::error_code error;
    if (!fs::exists(file, error)) {
        configuration.anchors = CodeSigningAnchors::production();
        return configuration;
    }
    // A file that exists but cannot be opened leaves the text empty. Empty text is not a JSON
    // object, so it ends in the same "is not a configuration" failure below.
    std::FILE* stream = std::fopen(file.c_str(), "rbe");
    std::string text;
    if (stream != nullptr) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0 && text.size() < 1024 * 1024) text.append(buffer, n);
        std::fclose(stream);
    }
    auto json = parseJson(text, 1024 * 1024);
    if (!json || !json->is_object()) {
        problem = file.string() + " is not a configuration";
        return std::nullopt;
    }
    // A missing key, or one that holds something other than an array, gives an empty list, and
    // elements that are not strings are skipped. Such mistakes in the file therefore go
    // unreported.
    const auto strings = [&](const char* key) {
        std::vector<std::string> out;
        if (auto it = json->find(key); it != json->end() && it->is_array())
            for (const auto& value : *it)
                if (value.is_string()) out.push_back(value.get<std::string>());
        return out;
    };
    std::vector<fs::path> anchorFiles;
    // Relative anchor names are resolved against the folder of the configuration file, not the
    // working folder, so the result does not depend on where the tool is called from.
    for (const auto& name : strings("anchors")) anchorFiles.push_back(fs::path(name).is_absolute() ? fs::path(name) : folder / name);
    auto anchors = CodeSigningAnchors::fromFiles(anchorFiles);
    if (!anchors) {
        problem = anchors.error();
        return std::nullopt;
    }
    // The anchors read from the files replace the production ones and are not added to them: once
    // a configuration file exists, production() is never called.
    configuration.anchors = std::move(*anchors);
    for (auto& hash : strings("notarizedPackages")) configuration.notarized.insert(std::move(hash));
    for (auto& hash : strings("revokedPackages")) configuration.revoked.insert(std::move(hash));
    // A key that is missing or of another type leaves the default from Configuration in place.
    if (auto it = json->find("receiptsFolder"); it != json->end() && it->is_string())
        configuration.receiptsFolder = it->get<std::string>();
    if (auto it = json->find("targetRoot"); it != json->end() && it->is_string()) configuration.targetRoot = it->get<std::string>();
    return configuration;
}

// Returns 1 so that callers can report and leave in a single statement. The precision in "%.*s"
// bounds the tool name because a string_view need not end in a null character.
int fail(std::string_view tool, const std::string& message) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(tool.size()), tool.data(), message.c_str());
    return 1;
}

// Keeps a mistyped option from being taken for a path: "--verbose" or an empty string is refused,
// "a.pkg" is accepted. A file whose name begins with "-" has to be given as "./-name".
bool isOperand(std::string_view argument) { return !argument.empty() && argument.front() != '-'; }

// The name is for display only. A certificate without a CN gets a placeholder, so the chain
// listing keeps one line per certificate.
std::string commonName(const CodeSigningCertificate& certificate) {
    auto it = certificate.subject.find("CN");
    return it == certificate.subject.end() ? std::string("(no name)") : it->second;
}

// Fractions of a second are cut off by the cast. gmtime_r converts to UTC whatever the local zone
// is, which is why the offset can be a fixed "+0000"; 0 seconds gives "1970-01-01 00:00:00 +0000".
std::string utcText(double seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&time, &parts);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &parts);
    return buffer;
}

// The order of the tests matters: the size is checked before certificates 0 and 1 are indexed. An
// unanchored chain fails at the first test, whatever markers its certificates carry, so spctl
// needs no separate check for trust.
bool isDeveloperIdInstaller(const CodeSigningChain& chain) {
    return chain.anchored && chain.certificates.size() >= 3 &&
           chain.certificates[0].extensionOids.contains(std::string(kDeveloperIdInstallerMarker)) &&
           chain.certificates[1].extensionOids.contains(std::string(kDeveloperIdIntermediateMarker));
}

// Everything both tools check: the archive, the signature, and every file's data when the
// signature is trusted.
struct PackageCheck {
    // Either error is set and the other two are empty, or archive and signature are both set. Test
    // error before dereferencing them.
    std::optional<XarArchive> archive;
    // Being present does not mean being trusted: a signature whose chain reaches no anchor is
    // stored here too, and in that case the file data has not been verified. Look at
    // chain.anchored before relying on either.
    std::optional<XarSignatureVerification> signature;
    std::optional<XarError> error;
};

PackageCheck checkPackage(const fs::path& path, const Configuration& configuration) {
    PackageCheck check;
    auto archive = XarArchive::open(path);
    if (!archive) {
        check.error = archive.error();
        return check;
    }
    // The signature covers the table of contents' checksum, which the open already checked: it is
    // judged first, so that an unsigned or untrusted package is refused at once, before any of
    // the data it declares is read and decoded.
    auto signature = archive->verifySignature(configuration.anchors);
    // A package without a signature also leaves through here. Its error has the kind unsigned_,
    // which checkSignature uses to print "no signature" instead of "package is invalid".
    if (!signature) {
        check.error = signature.error();
        return check;
    }
    // An unanchored chain skips the data check but is not an error at this point. It goes back to
    // the caller, which can then report an untrusted certificate rather than a damaged package.
    if (signature->chain.anchored) {
        if (auto data = archive->verifyAllData(); !data) {
            check.error = data.error();
            return check;
        }
    }
    // The results are stored only after all checks have passed, which keeps a failed check from
    // carrying a half-filled archive or signature.
    check.signature = std::move(*signature);
    check.archive = std::move(*archive);
    return check;
}

// The answers go from worst to best: failed check, untrusted chain, revoked, then the accepted
// forms. Each refusal prints its status line and returns 1, so the chain is listed only for a
// package that returns 0.
int checkSignature(const fs::path& path, const Configuration& configuration) {
    const ListedNotarizations notarization(configuration.notarized, configuration.revoked);
    std::printf("Package \"%s\":\n", path.filename().c_str());
    PackageCheck check = checkPackage(path, configuration);
    if (check.error) {
        if (check.error->kind == XarError::Kind::unsigned_) std::printf("   Status: no signature\n");
        else std::printf("   Status: package is invalid (%s)\n", check.error->description().c_str());
        return 1;
    }
    const CodeSigningChain& chain = check.signature->chain;
    if (!chain.anchored) {
        std::printf("   Status: signed by untrusted certificate\n");
        return 1;
    }
    // The lookup key is the checksum of the table of contents. Opening the archive has already
    // checked that value, and the signature covers it.
    const auto answer = notarization.notarization(check.archive->tocChecksumHex());
    if (answer == NotarizationOracle::Answer::revoked) {
        std::printf("   Status: notarization revoked by the Apple notary service\n");
        return 1;
    }
    std::printf(isDeveloperIdInstaller(chain) ? "   Status: signed by a developer certificate issued by Apple for distribution\n"
                                              : "   Status: signed by a certificate trusted by macOS\n");
    // Missing notarization does not fail this command; it only leaves the line out. spctl is the
    // tool that turns it into a rejection.
    if (answer == NotarizationOracle::Answer::notarized) std::printf("   Notarization: trusted by the Apple notary service\n");
    if (check.signature->trustedTimestamp)
        std::printf("   Signed with a trusted timestamp on: %s\n", utcText(*check.signature->trustedTimestamp).c_str());
    std::printf("   Certificate Chain:\n");
    // Numbering starts at 1 for the reader, so certificates[0], the one tested for the installer
    // marker, is printed as "1.".
    for (std::size_t i = 0; i < chain.certificates.size(); ++i)
        std::printf("    %zu. %s\n", i + 1, commonName(chain.certificates[i]).c_str());
    return 0;
}

// What a component's PackageInfo says of it (the first pkg-info element).
struct ComponentInfo {
    // Empty when the attribute is absent. isPackageIdentifier refuses an empty identifier, so the
    // installer rejects such a component, while an empty version is accepted and written to the
    // receipt as it is.
    std::string identifier;
    std::string version;
    // Kept optional so that an absent attribute, which means "/", can be told apart from a present
    // but unusable one, which the installer refuses.
    std::optional<std::string> installLocation;
};

// An empty componentFolder means that the package itself is the component and its files sit at the
// top of the archive. The result is empty when the entry is missing, too large or not parseable,
// or has no pkg-info element.
std::optional<ComponentInfo> componentInfo(const XarArchive& archive, const std::string& componentFolder) {
    const XarEntry* info = archive.find(componentFolder.empty() ? "PackageInfo" : componentFolder + "/PackageInfo");
    if (info == nullptr) return std::nullopt;
    auto text = archive.readAll(*info, kMaxPackageInfoBytes);
    if (!text) return std::nullopt;
    struct Reader final : XmlEventHandler {
        std::optional<ComponentInfo> found;
        void startElement(std::string_view name, std::string_view, std::string_view, const std::vector<XmlAttribute>& attributes) override {
            // Once found is set, later pkg-info elements are ignored, so a second one further down
            // cannot replace the identifier or the location.
            if (name != "pkg-info" || found) return;
            found = ComponentInfo{attributeValue(attributes, "identifier").value_or(""), attributeValue(attributes, "version").value_or(""),
                                  attributeValue(attributes, "install-location")};
        }
    } reader;
    // The whole document has to parse. Values picked up before a later syntax error are thrown
    // away with it.
    if (!parseXml(*text, reader)) return std::nullopt;
    return reader.found;
}

// The install location a component's PackageInfo names ("/" when it names none or a relative one).
std::string installLocationOf(const XarArchive& archive, const std::string& componentFolder) {
    // More lenient than safeInstallLocation: a relative "Applications" becomes "/" here, while the
    // installer refuses the component for it.
    const auto info = componentInfo(archive, componentFolder);
    if (!info || !info->installLocation || !info->installLocation->starts_with('/')) return "/";
    return *info->installLocation;
}

// Creates the target and never opens an existing one. On failure a partly written file may stay
// behind; both callers work in a folder that is removed as a whole when this returns false.
bool writeFile(const XarArchive& archive, const XarEntry& entry, const fs::path& target, std::string& problem) {
    // O_EXCL makes the open fail if the name already exists, even as a link. The mask 0777 keeps
    // only the permission bits: a stored mode of 04755 is created as at most 0755, without
    // set-user-ID.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, entry.mode & 0777);
    if (fd < 0) {
        problem = "cannot create " + target.string();
        return false;
    }
    bool written = true;
    auto read = archive.readData(entry, [&](std::string_view bytes) {
        std::size_t done = 0;
        // write may take fewer bytes than it was offered, so the loop goes on from where it
        // stopped: after 3000 of 4096 bytes, done is 3000 and the next call offers 1096.
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            // The assignment does two things: it records the failure for the code after the read,
            // and its value false is what the callback returns.
            if (n <= 0) return written = false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    });
    // close stands first in the condition so that it runs even after a failed write; with the
    // operands swapped the descriptor would leak. Its own result counts too, because some write
    // errors are only reported on closing.
    written = ::close(fd) == 0 && written;
    if (!read) problem = read.error().description();
    else if (!written) problem = "cannot write " + target.string();
    return read && written;
}

// Goes through the entries in archive order and creates no missing parents, so a folder's entry
// has to come before the files in it. The first problem ends the run, and expandFull clears away
// what was written.
bool expandInto(const XarArchive& archive, const fs::path& folder, std::string& problem) {
    for (const XarEntry& entry : archive.entries()) {
        const fs::path target = folder / entry.path;
        if (entry.type == XarEntry::Type::symlink) {
            problem = "the package holds a link, " + entry.path;
            return false;
        }
        if (entry.type == XarEntry::Type::directory) {
            // A folder that already exists is accepted here, unlike the one made for a Payload or
            // Scripts below, which must be new.
            if (::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) {
                problem = "cannot create " + target.string();
                return false;
            }
            continue;
        }
        const std::string name = fs::path(entry.path).filename().string();
        // Only the last piece of the path is compared, so "Payload" and "Tool.pkg/Payload" are
        // both expanded. Folder entries with these names never get here, as the branch above has
        // handled them.
        if (name != "Payload" && name != "Scripts") {
            if (!writeFile(archive, entry, target, problem)) return false;
            continue;
        }
        // The expanded folder takes the name of the entry, so the packed data needs another one
        // meanwhile: "Tool.pkg/Payload" is written to "Tool.pkg/Payload.archive" and expanded into
        // "Tool.pkg/Payload".
        const fs::path stored = target.string() + ".archive";
        if (!writeFile(archive, entry, stored, problem)) return false;
        if (::mkdir(target.c_str(), 0755) != 0) {
            problem = "cannot create " + target.string();
            return false;
        }
        // For "Tool.pkg/Payload" this is "Tool.pkg"; for a "Payload" at the top it is empty, which
        // componentInfo reads as the package itself.
        const std::string component = fs::path(entry.path).parent_path().string();
        auto expanded = expandPackagePayload(stored, target, installLocationOf(archive, component));
        ::unlink(stored.c_str());
        // The packed copy has been unlinked before the result is looked at, so it is gone on
        // either path.
        if (!expanded) {
            problem = expanded.error().description();
            return false;
        }
    }
    return true;
}

int expandFull(const fs::path& package, const fs::path& folder) {
    auto archive = XarArchive::open(package);
    if (!archive) return fail("pkgutil", "Error: " + archive.error().description());
    // mkdir has to create the folder itself; an existing one is an error. That is what allows
    // remove_all below to delete the whole folder on failure without touching anything that was
    // there before.
    if (::mkdir(folder.c_str(), 0755) != 0) return fail("pkgutil", "Error: could not create " + folder.string());
    std::string problem;
    if (!expandInto(*archive, folder, problem)) {
        std::error_code error;
        fs::remove_all(folder, error);
        return fail("pkgutil", "Error: could not expand " + package.string() + ": " + problem);
    }
    return 0;
}

// An accepted identifier becomes the file name of a receipt, so it must not be able to leave the
// receipts folder. "com.example.tool" passes; "../x" fails on its first character and "a/b" on the
// slash.
bool isPackageIdentifier(std::string_view identifier) {
    // The cast to unsigned char is required, since isalnum is undefined for the negative values a
    // plain char can have.
    if (identifier.empty() || identifier.size() > 255 || !std::isalnum(static_cast<unsigned char>(identifier.front()))) return false;
    for (char c : identifier)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

int packageInfoPlist(const std::string& identifier, const Configuration& configuration) {
    const fs::path receipt = configuration.receiptsFolder / (identifier + ".plist");
    // The path is put together above, but nothing is opened unless the identifier passes. A
    // malformed identifier and a missing receipt therefore give the same message and the same
    // status 1.
    std::FILE* stream = isPackageIdentifier(identifier) ? std::fopen(receipt.c_str(), "rbe") : nullptr;
    if (stream == nullptr) {
        std::fprintf(stderr, "No receipt for '%s' found at '/'.\n", identifier.c_str());
        return 1;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) std::fwrite(buffer, 1, n, stdout);
    std::fclose(stream);
    return 0;
}

// An absolute install location without ".." pieces, or none.
std::optional<fs::path> safeInstallLocation(const std::optional<std::string>& location) {
    // No location at all means "/", so a component without the attribute is installed from the top
    // of the volume.
    const std::string text = location.value_or("/");
    if (!text.starts_with('/')) return std::nullopt;
    for (const auto& piece : fs::path(text))
        if (piece == "..") return std::nullopt;
    // Normalizing only tidies the text, "/Applications/./Tool" becoming "/Applications/Tool". The
    // ".." test has to come before it, because normalizing would fold such pieces away unseen.
    return fs::path(text).lexically_normal();
}

// The location written is the normalized one that was really used, not the raw attribute. The time
// is in whole seconds since 1970, taken when the text is built.
std::string receiptPlist(const ComponentInfo& info, const std::string& location) {
    const auto escaped = [](const std::string& text) {
        std::string out;
        // Each character is replaced once, in a single pass, so the "&" of an inserted "&lt;" is
        // not escaped again: "a<b&c" becomes "a&lt;b&amp;c". Quotes can stay, as the values are
        // element text and not attributes.
        for (char c : text) out += c == '&' ? std::string("&amp;") : c == '<' ? std::string("&lt;") : c == '>' ? std::string("&gt;") : std::string(1, c);
        return out;
    };
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n"
           "\t<key>install-location</key>\n\t<string>" + escaped(location) + "</string>\n"
           "\t<key>install-time</key>\n\t<integer>" + std::to_string(static_cast<long long>(std::time(nullptr))) + "</integer>\n"
           "\t<key>pkg-id</key>\n\t<string>" + escaped(info.identifier) + "</string>\n"
           "\t<key>pkg-version</key>\n\t<string>" + escaped(info.version) + "</string>\n"
           "\t<key>volume</key>\n\t<string>/</string>\n"
           "</dict>\n</plist>\n";
}

// Installs every component of a checked package; false with the reason on the first failure.
bool installComponents(const XarArchive& archive, const fs::path& volume, const Configuration& configuration, std::string& problem) {
    // Tells an installed package from one in which the loop met no component; the latter would
    // otherwise count as a success.
    bool any = false;
    for (const XarEntry& entry : archive.entries()) {
        const fs::path entryPath(entry.path);
        // Components are found by their PackageInfo, at most one folder deep: "PackageInfo" has
        // one piece and "Tool.pkg/PackageInfo" two, while "a/b/PackageInfo" has three and is
        // passed over.
        if (entryPath.filename() != "PackageInfo" || std::distance(entryPath.begin(), entryPath.end()) > 2) continue;
        const std::string component = entryPath.parent_path().string();
        const auto info = componentInfo(archive, component);
        const auto location = info ? safeInstallLocation(info->installLocation) : std::nullopt;
        // Identifier and location are judged before anything of this component is written, since
        // one becomes a file name and the other a destination folder.
        if (!info || !isPackageIdentifier(info->identifier) || !location) {
            problem = "the component " + (component.empty() ? std::string("package") : component) + " is not a usable package";
            return false;
        }
        if (archive.find(component.empty() ? "Scripts" : component + "/Scripts") != nullptr)
            std::printf("installer: The scripts of %s are not run on this system.\n", info->identifier.c_str());
        // A component without a Payload is not an error; it goes straight on to its receipt.
        if (const XarEntry* payload = archive.find(component.empty() ? "Payload" : component + "/Payload")) {
            // relative_path drops the leading "/". Joining an absolute path would discard the
            // volume: "/mnt/disk" with "/Applications" would give "/Applications" instead of
            // "/mnt/disk/Applications".
            const fs::path destination = volume / location->relative_path();
            std::error_code error;
            fs::create_directories(destination, error);
            // mkdtemp replaces the X characters in place, so this must be a writable array, and
            // scratch points into it.
            char scratchTemplate[] = "/tmp/tandrel-installer-XXXXXX";
            const char* scratch = ::mkdtemp(scratchTemplate);
            if (error || scratch == nullptr) {
                problem = "cannot prepare " + destination.string();
                return false;
            }
            const fs::path stored = fs::path(scratch) / "Payload";
            bool ok = writeFile(archive, *payload, stored, problem);
            if (ok) {
                auto expanded = expandPackagePayload(stored, destination, location->string(), true);
                if (!expanded) problem = expanded.error().description();
                ok = expanded.has_value();
            }
            // Runs before the result is tested, so the scratch folder goes away whether or not the
            // payload could be expanded.
            fs::remove_all(scratch, error);
            if (!ok) return false;
        }
        fs::create_directories(configuration.receiptsFolder);
        // Written last, so a component whose payload failed gets no receipt. packageInfoPlist
        // looks for the same name, the identifier followed by ".plist".
        auto written = atomicWrite(configuration.receiptsFolder / (info->identifier + ".plist"), receiptPlist(*info, location->string()), 0644);
        if (!written) {
            problem = written.error().description();
            return false;
        }
        any = true;
    }
    if (!any) problem = "the package holds no component";
    return any;
}

}  // namespace

// Arguments are checked before the configuration is loaded, so a wrong command line gives 64 even
// when the configuration is unusable. pkgutil does it the other way round.
int installer(const std::vector<std::string>& arguments, const fs::path& invokedAs) {
    if (arguments.size() != 4 || arguments[0] != "-pkg" || !isOperand(arguments[1]) || arguments[2] != "-target" || arguments[3].empty()) {
        std::fputs("usage: installer -pkg <pkg> -target <volume>\n", stderr);
        return 64;
    }
    std::string problem;
    const auto configuration = loadConfiguration(invokedAs, problem);
    if (!configuration) return fail("installer", problem);
    const fs::path package = arguments[1];
    // The message below still shows the target as the caller typed it, even when "/" has been
    // mapped to another folder.
    const fs::path volume = arguments[3] == "/" ? configuration->targetRoot : fs::path(arguments[3]);
    std::printf("installer: Package name is %s\ninstaller: Installing at base path %s\n", package.stem().c_str(), arguments[3].c_str());
    // Output to a pipe is held back in a buffer; flushing lets a caller see these lines before the
    // long work starts and ahead of an error on standard error.
    std::fflush(stdout);
    auto archive = XarArchive::open(package);
    if (!archive) return fail("installer", "Error - the package is invalid (" + archive.error().description() + ")");
    // The signature first: an untrusted package is refused before its data is decoded.
    if (archive->isSigned()) {
        auto signature = archive->verifySignature(configuration->anchors);
        if (!signature || !signature->chain.anchored) return fail("installer", "Error - the package's signature is not trusted");
    }
    // All data is verified before the first component is touched, so a package with damaged
    // contents changes nothing on the volume.
    if (auto data = archive->verifyAllData(); !data) return fail("installer", "Error - the package is invalid (" + data.error().description() + ")");
    if (!installComponents(*archive, volume, *configuration, problem)) return fail("installer", "The install failed. (" + problem + ")");
    std::printf("installer: The install was successful.\n");
    return 0;
}

// The configuration comes first, so an unusable one returns 1 even for a command line that would
// otherwise get the usage text and 64.
int pkgutil(const std::vector<std::string>& arguments, const fs::path& invokedAs) {
    std::string problem;
    const auto configuration = loadConfiguration(invokedAs, problem);
    if (!configuration) return fail("pkgutil", problem);
    if (arguments.size() == 2 && arguments[0] == "--check-signature" && isOperand(arguments[1]))
        return checkSignature(arguments[1], *configuration);
    if (arguments.size() == 3 && arguments[0] == "--expand-full" && isOperand(arguments[1]) && isOperand(arguments[2]))
        return expandFull(arguments[1], arguments[2]);
    if (arguments.size() == 2 && arguments[0] == "--pkg-info-plist" && isOperand(arguments[1]))
        return packageInfoPlist(arguments[1], *configuration);
    std::fputs("usage: pkgutil --check-signature <pkg> | --expand-full <pkg> <folder> | --pkg-info-plist <identifier>\n", stderr);
    return 64;
}

// The verdict goes to standard error. The status is 0 for accepted, 3 for rejected, 1 for an
// unusable configuration and 64 for a wrong command line.
int spctl(const std::vector<std::string>& arguments, const fs::path& invokedAs) {
    bool known = arguments.size() >= 4 && arguments[0] == "--assess" && arguments[1] == "--type" &&
                 arguments[2] == "install" && isOperand(arguments.back());
    // Looks only at what stands between "install" and the package. With four arguments the loop
    // does not run; with five it checks index 3 alone, as index 4 is the package.
    for (std::size_t i = 3; known && i + 1 < arguments.size(); ++i)
        known = arguments[i] == "--verbose" || arguments[i].starts_with("--verbose=") || arguments[i] == "-v";
    if (!known) {
        std::fputs("usage: spctl --assess --type install [--verbose[=N]] <pkg>\n", stderr);
        return 64;
    }
    std::string problem;
    const auto configuration = loadConfiguration(invokedAs, problem);
    if (!configuration) return fail("spctl", problem);
    const fs::path path = arguments.back();
    PackageCheck check = checkPackage(path, *configuration);
    // The error test has to come first: signature is empty when error is set, and the short
    // circuit keeps it from being dereferenced.
    if (check.error || !isDeveloperIdInstaller(check.signature->chain)) {
        std::fprintf(stderr, "%s: rejected\nsource=no usable signature\n", path.c_str());
        return 3;
    }
    const std::string origin = commonName(check.signature->chain.certificates.front());
    const ListedNotarizations notarization(configuration->notarized, configuration->revoked);
    switch (notarization.notarization(check.archive->tocChecksumHex())) {
    case NotarizationOracle::Answer::notarized:
        std::fprintf(stderr, "%s: accepted\nsource=Notarized Developer ID\norigin=%s\n", path.c_str(), origin.c_str());
        return 0;
    case NotarizationOracle::Answer::revoked:
        std::fprintf(stderr, "%s: rejected\nsource=Revoked Notarization\norigin=%s\n", path.c_str(), origin.c_str());
        return 3;
    // Leaves the switch for the rejection below, so a valid Developer ID signature without
    // notarization is still refused with 3.
    case NotarizationOracle::Answer::notNotarized: break;
    }
    std::fprintf(stderr, "%s: rejected\nsource=Unnotarized Developer ID\norigin=%s\n", path.c_str(), origin.c_str());
    return 3;
}

}  // namespace tandrel::platformtools
