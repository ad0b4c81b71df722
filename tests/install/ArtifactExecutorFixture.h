/*
 * Builds a signed application on disk, packs it into a release archive, serves the bytes and hands
 * the services that would fetch and install it to an executor. makeApp writes and signs the bundle
 * around a binary from executableFor, archive packs what makeApp made, and serve publishes the
 * result. The validators are given the anchors of the test's own signing authority, the one that
 * also signs the bundles. makeInstaller has to run before executorServices, which passes on
 * whatever installer exists at that moment.
 */
#pragma once

// What the artifact executors' end-to-end tests share: signed fixture applications with real
// Mach-O executables, the next release as a ZIP or a UDIF disk image, a local HTTPS server, and the
// real download service, staging service, scheduler (with a spy on its leases), strict replacement
// validator, compatibility inspector and transactional installer over the test's folders.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/Crypto.h"
#include "download/ArtifactDownloadService.h"
#include "download/ArtifactStagingService.h"
#include "download/UpdateResourceScheduler.h"
#include "install/ArtifactExecutorWiring.h"
#include "install/InstallerFixture.h"
#include "operations/AppUpdateOperation.h"
#include "platform/ArtifactContentDigest.h"
#include "platform/ProgramLocation.h"
#include "support/BundleBuilder.h"
#include "support/LocalHttpServer.h"
#include "support/MachOFixtures.h"
#include "support/SignedAppFixtures.h"
#include "support/TestCodeSigner.h"
#include "support/TestSigningKey.h"
#include "support/UdifImageWriter.h"
#include "trust/AppleCodeNotarization.h"
#include "trust/ArtifactCompatibilityInspector.h"

namespace tandrel::test {

class NoArchitectureOverrides final : public ArchitectureOverrideReading {
public:
    std::optional<ArchitectureOverrideDictionary> architectureOverrideDictionary() const override { return std::nullopt; }
};

// An unreadable bundle gives a fixed word instead of a failure, so two unreadable bundles compare
// equal here; a test that compares digests should also know that the bundle exists.
inline std::string contentDigestOf(const std::filesystem::path& bundle) {
    auto value = artifactContentSHA256(bundle);
    return value ? *value : "unreadable";
}

// A file that cannot be opened gives an empty string, with no error raised.
inline std::string fileBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The text a failure shows: an UpdateFailure's message, else the presentation's.
inline std::string failureText(const UpdateErrorValue& error) {
    if (const auto* failure = std::get_if<UpdateFailure>(&error)) return failure->message;
    return presentationOf(error).message;
}

// Member order matters: members are built top to bottom and destroyed in reverse, and later ones
// use earlier ones. The server comes before the downloads that take its client configuration,
// stagingRunner before staging, and anchoredInspector before anchoredValidator. The folder `dir`
// comes from the base, so it exists before them all.
struct ArtifactExecutorFixture : InstallerFixture {
    SignedAppFixtures apps{dir / "signing"};
    TestSigningKey edKey;
    LocalHttpServer server{LocalHttpServer::Options{{"downloads.example.com", "github.com", "dl.google.com"}}};
    ManualMainExecutor main;
    NoArchitectureOverrides overrides;
    // Fixed values in place of the machine's own, so a test expects the same choice of
    // architecture and system version wherever it runs.
    ArchitectureContext context = [] {
        ArchitectureContext c;
        c.hostArch = c.processArch = c.preferredArch = CPUArchitecture::arm64;
        c.osVersion = OSVersionInfo{14, 0, 0};
        return c;
    }();
    // Every lease granted, in order, and the most held at once.
    std::vector<UpdateMutationResourceClass> granted;
    std::size_t mostHeld = 0;
    // The callback writes to granted and mostHeld, which are declared above it so that they are
    // already initialised when the scheduler is constructed.
    UpdateResourceScheduler scheduler{UpdateResourceScheduler::standardLimits(),
                                      [this](const UpdateResourceSchedulerState& state) {
                                          mostHeld = std::max(mostHeld, state.activeLeases.size());
                                          for (const auto& [id, lease] : state.activeLeases) {
                                              // A state can be reported again while the same lease
                                              // is still held, so a class equal to the last entry
                                              // is not added. Two successive leases of one class
                                              // therefore also show as one entry: A, A, B is
                                              // recorded as A, B.
                                              if (granted.empty() || granted.back() != lease.resourceClass)
                                                  granted.push_back(lease.resourceClass);
                                          }
                                      }};
    ArtifactDownloadService downloads{dir / "Tandrel/Artifacts", ArtifactDownloadService::standardLimits(),
                                      HttpClient(server.clientConfig()), "1.2.3"};
    ProcessRunner stagingRunner;
    ArtifactStagingService staging{dir / "Tandrel/Staging", ArtifactStagingService::Limits{}, stagingRunner,
                                   ArtifactStagingService::Tools{ProgramLocation::current().tool("ditto"),
                                                                 ProgramLocation::current().tool("hdiutil")}};
    std::shared_ptr<StrictAppleCodeSignatureValidator> validator = std::make_shared<StrictAppleCodeSignatureValidator>(
        std::make_shared<SecurityStrictAppleCodeInspector>(apps.anchors()),
        std::make_shared<SecurityAppleCodeNotarizationInspector>(
            std::make_shared<SecurityAppleCodeNotarizationRequirementInspector>(std::make_shared<NoNotarizationService>(),
                                                                                apps.anchors()),
            std::make_shared<ProcessGatekeeperNotarizationAssessor>(runner, "/bin/false")),
        apps.anchors(),
        [](const std::filesystem::path& bundle) -> std::expected<std::string, std::string> {
            // The same digest function backs contentDigestOf, so a test can compare its own digest
            // with the one the validator works from.
            auto digest = artifactContentSHA256(bundle);
            if (!digest) return std::unexpected(digest.error().description());
            return *digest;
        },
        [](const std::filesystem::path&) -> std::optional<std::string> { return std::nullopt; });
    ArtifactCompatibilityInspector compatibility{runner, defaultMachOToolPath()};
    SecurityStrictAppleCodeInspector anchoredInspector{apps.anchors()};
    DefaultRecoveredApplicationValidator anchoredValidator{anchoredInspector};
    std::unique_ptr<TransactionalAppBundleInstaller> installer;

    // How a fixture application is made.
    struct AppOptions {
        std::string name = "Foo";
        // Set this in each test: it goes into the Info.plist, becomes the signing identifier and
        // forms part of the release folder's name.
        std::string bundleIdentifier;
        // One entry gives a thin executable, several give a fat one with the slices in this order.
        std::vector<std::string> architectures = {"arm64"};
        std::optional<std::string> team = SignedAppFixtures::kTeam;  // none: no signature at all
        bool sparkleKey = false;  // "SUPublicEDKey" of the run's key
        std::size_t payloadBytes = 0;  // Contents/Resources/payload.bin of bytes that do not compress
    };

    // The installer over the anchored validator; call from SetUp once the Mach-O tools are known.
    void makeInstaller() {
        // Starts from the base fixture's dependencies and swaps just the application validator,
        // because bundles signed by the test authority need a validator that knows its anchors.
        // The installer keeps a pointer to a member, so it must not outlive the fixture.
        auto d = dependencies();
        d.applicationValidator = &anchoredValidator;
        installer = std::make_unique<TransactionalAppBundleInstaller>(std::move(d));
    }

    // An artifact executor's shared services over this fixture's parts, downloading through
    // `downloader` (default: the fixture's real download service).
    ArtifactExecutorServices executorServices(ArtifactDownloading* downloader = nullptr) {
        // The services are filled with raw pointers into the fixture, which stays the owner; an
        // executor built from them must be gone before the fixture is.
        ArtifactExecutorServices services;
        services.architectureContext = context;
        services.artifactDownloader = downloader ? downloader : &downloads;
        services.artifactStager = &staging;
        services.resourceScheduler = &scheduler;
        // This is null until makeInstaller has run, and a later makeInstaller call would leave the
        // pointer dangling.
        services.installer = installer.get();
        services.replacementValidator = validator.get();
        services.compatibilityInspector = &compatibility;
        services.architectureOverrides = &overrides;
        return services;
    }

    // "<folder>/<name>.app" at the version, with a real Mach-O executable of the architectures,
    // signed for the team (or not signed).
    std::filesystem::path makeApp(const std::filesystem::path& folder, const std::string& version,
                                  const AppOptions& options) {
        std::filesystem::create_directories(folder);
        BundleBuilder builder(folder);
        // The builder's own executable is left out, but the Info.plist still names one, because
        // the real Mach-O is copied in under that name further down.
        builder.name(options.name)
            .bundleIdentifier(options.bundleIdentifier)
            .version(version)
            .build(version)
            .noExecutable()
            .extra("CFBundleExecutable", options.name)
            .file("Contents/Resources/notes.txt", options.name + " " + version + "\n");
        if (options.sparkleKey) builder.extra("SUPublicEDKey", base64Encode(edKey.rawPublicKey()));
        // Random bytes keep the archive at least about as large as the payload, so a test can rely
        // on the size of the download.
        if (options.payloadBytes > 0) builder.file("Contents/Resources/payload.bin", [&] {
            const auto bytes = secureRandomBytes(options.payloadBytes);
            return std::string(bytes.begin(), bytes.end());
        }());
        const std::filesystem::path bundle = builder.write();
        std::filesystem::create_directories(bundle / "Contents/MacOS");
        std::filesystem::copy_file(executableFor(options.architectures), bundle / "Contents/MacOS" / options.name);
        // Signing comes last because the signature covers the Info.plist, the resources and the
        // executable; a file changed after this point would no longer match it.
        if (options.team) {
            TestCodeSignerOptions signing;
            signing.identifier = options.bundleIdentifier;
            signing.teamIdentifier = *options.team;
            signing.identity = apps.authority().issue(*options.team);
            signTestBundle(bundle, signing);
        }
        return bundle;
    }

    // One linked executable per architecture set, made once per test.
    std::filesystem::path executableFor(const std::vector<std::string>& architectures) {
        // For arm64 and x86_64 the key is "arm64-x86_64-", so the result is
        // "exe-arm64-x86_64-/Foo", joined from "slice-arm64/Foo" and "slice-x86_64/Foo". The order
        // counts: the reversed list gets a file of its own.
        std::string key;
        for (const auto& a : architectures) key += a + "-";
        const std::filesystem::path done = dir / ("exe-" + key) / "Foo";
        if (std::filesystem::exists(done)) return done;
        std::vector<std::filesystem::path> thin;
        for (const auto& a : architectures) {
            const std::filesystem::path slice = dir / ("slice-" + a) / "Foo";
            // Slices are kept apart from the finished executables, so a thin and a fat application
            // in one test share the compiled arm64 slice.
            if (!std::filesystem::exists(slice)) {
                std::filesystem::create_directories(slice.parent_path());
                MachOFixtureOptions machO;
                machO.architecture = a;
                compileMachOFixture(slice, machO);
            }
            thin.push_back(slice);
        }
        std::filesystem::create_directories(done.parent_path());
        if (thin.size() == 1) std::filesystem::copy_file(thin.front(), done);
        else makeFatFixture(done, thin);
        return done;
    }

    // The bytes of a ZIP or a disk image holding one application made with `options` at `version`.
    std::string archive(ArtifactType kind, const std::string& version, const AppOptions& options) {
        const std::filesystem::path volume =
            dir / ("release-" + std::string(rawValue(kind)) + "-" + version + "-" + options.bundleIdentifier);
        // The folder name covers the kind, version and identifier but not the other options, so a
        // second call may find an older bundle here. Without the removal, copying the executable
        // would fail on the existing file.
        std::filesystem::remove_all(volume);
        makeApp(volume, version, options);
        if (kind == ArtifactType::dmg) return writeUdifImage(makeIsoImage(volume), UdifChunks::zlib);
        const std::filesystem::path zip = dir / "release.zip";
        // zip adds to an archive that already exists, so a leftover from an earlier call would put
        // the old application's entries into the new release.
        std::filesystem::remove(zip);
        // Changing into the folder makes the entries start at "Foo.app/" rather than at the full
        // path, and -y stores symbolic links as links. The single quotes allow spaces, but the
        // name must not contain a quote itself.
        const std::string command =
            "cd '" + volume.string() + "' && zip -qry '" + zip.string() + "' '" + options.name + ".app'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return fileBytes(zip);
    }

    // The bytes are copied into a shared string that the response holds, so the caller's string
    // may go away while the route is still in use.
    void serve(const std::string& path, const std::string& bytes) {
        server.route("GET", path, CannedResponse::shared(std::make_shared<const std::string>(bytes)));
    }
};

}  // namespace tandrel::test
