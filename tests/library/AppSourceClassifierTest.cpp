/*
 * Checks how an application's source is found from its bundle and from outside evidence, and how
 * Homebrew ownership is laid over the result afterwards. Bundles are written to a temporary
 * folder, while signatures, the GitHub cache, the Homebrew inventory and the cask index are fakes
 * that give prepared answers. The inventory and the cask index also record what they are asked, so
 * the tests can check which questions are put and in what order, not just the verdicts.
 * Classification looks at one bundle at a time; the ownership pass works on a finished list of
 * installations and may replace the provider set earlier.
 */
#include "library/AppSourceClassifier.h"

#include <gtest/gtest.h>

#include <functional>

#include "library/AppBundleReader.h"
#include "library/CaskroomPath.h"
#include "support/BundleBuilder.h"
#include "support/LibraryFakes.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using test::BundleBuilder;

// The fakes are held by shared pointers and handed to the classifier through evidence(), so a test
// can add answers or read the recorded questions after the classifier has been built. The set of
// Electron bundles is the exception.
struct Fakes {
    std::shared_ptr<test::FakeAppStoreSignature> signature = std::make_shared<test::FakeAppStoreSignature>();
    std::shared_ptr<test::FakeGitHubClassificationCache> gitHub = std::make_shared<test::FakeGitHubClassificationCache>();
    std::shared_ptr<test::FakeHomebrewInventory> inventory = std::make_shared<test::FakeHomebrewInventory>();
    std::shared_ptr<test::FakeHomebrewCaskIndex> caskIndex = std::make_shared<test::FakeHomebrewCaskIndex>();
    std::set<std::string> electronBundles;  // file names whose electron-updater configuration names GitHub

    AppSourceEvidence evidence() const {
        AppSourceEvidence evidence;
        evidence.appStoreSignature = signature;
        evidence.gitHubClassificationCache = gitHub;
        evidence.homebrewInventory = inventory;
        evidence.homebrewCaskIndex = caskIndex;
        // The set is copied into the function here. Names inserted after evidence() was called are
        // not seen, so a test must fill the set first.
        evidence.electronUpdaterRepository = [names = electronBundles](const fs::path& bundle)
            -> std::optional<GitHubRepositoryHint> {
            if (!names.contains(bundle.filename().string())) return std::nullopt;
            return GitHubRepositoryHint{"electron", "app"};
        };
        return evidence;
    }
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. When the property
// list cannot be read, the failure is recorded and an empty dictionary lets the remaining cases go
// on.
PropertyList::Dictionary infoOf(const fs::path& bundle) {
    auto plist = readPropertyListFile(bundle / "Contents/Info.plist");
    EXPECT_TRUE(plist && plist->asDictionary()) << bundle;
    return plist && plist->asDictionary() ? *plist->asDictionary() : PropertyList::Dictionary{};
}

TEST(AppSourceClassifier, TheFirstMatchingRuleDecides) {
    test::TempDir dir;
    const fs::path apps = dir / "Applications";
    Fakes fakes;
    fakes.gitHub->add("com.example.cached", {"owner", "cached"});
    fakes.electronBundles.insert("Electron.app");
    // Written in lower case because the classifier lower-cases the file name before asking: "Owned
    // By Cask.app" becomes "owned by cask.app".
    fakes.inventory->own("owned by cask.app");

    // A cask installed in a Caskroom folder and linked into the applications folder.
    const auto caskroomBundle = BundleBuilder(dir / "Caskroom/linked/1.0").name("Linked").write();
    // The link needs its parent folder, and no bundle has been written to the applications folder
    // yet.
    fs::create_directories(apps);
    fs::create_directory_symlink(caskroomBundle, apps / "Linked.app");

    // One bundle and the source expected for it. The configure function runs after the name and
    // default identifier are set, so it can replace the identifier.
    struct Case {
        const char* name;
        std::function<void(BundleBuilder&)> configure;
        AppSourceType expected;
        bool appStoreSigned = false;
    };
    // A receipt file alone proves nothing: it leads to appStore only for a bundle that the
    // signature fake also accepts.
    const auto receipt = [](BundleBuilder& b) { b.file("Contents/_MASReceipt/receipt", "receipt"); };
    const auto sparkleFramework = [](BundleBuilder& b) { b.folder("Contents/Frameworks/Sparkle.framework"); };
    // Several rows carry the evidence of two rules, to show which one comes first. Keystone has a
    // product key and a Sparkle feed and must be googleUpdate; CachedGitHub has a cached
    // repository and a feed and must be github. GitHubThreeParts shows the opposite:
    // "io.github.owner" names no repository, so its feed decides. An identifier stored as the
    // number 42 is not text, and the GitHub rules do not apply to it.
    const std::vector<Case> cases = {
        {"Store", receipt, AppSourceType::appStore, true},
        {"DeveloperReceipt", [&](BundleBuilder& b) { receipt(b); sparkleFramework(b); }, AppSourceType::sparkle},
        {"ReceiptOnly", receipt, AppSourceType::unknown},
        {"Keystone", [](BundleBuilder& b) { b.extra("KSProductID", "com.x").extra("SUFeedURL", "https://x/a.xml"); },
         AppSourceType::googleUpdate},
        {"Chrome", [](BundleBuilder& b) { b.bundleIdentifier("com.google.Chrome"); }, AppSourceType::googleUpdate},
        {"Warp", [&](BundleBuilder& b) { b.bundleIdentifier("dev.warp.Warp-Stable"); sparkleFramework(b); },
         AppSourceType::unknown},
        {"CachedGitHub", [](BundleBuilder& b) { b.bundleIdentifier("com.example.cached").extra("SUFeedURL", "https://x"); },
         AppSourceType::github},
        {"GitHubIdentifier", [](BundleBuilder& b) { b.bundleIdentifier("io.github.owner.repo").extra("SUFeedURL", "x"); },
         AppSourceType::github},
        {"GitHubIdentifierCapitals", [](BundleBuilder& b) { b.bundleIdentifier("IO.GitHub.Owner.Repo"); },
         AppSourceType::github},
        {"GitHubThreeParts", [](BundleBuilder& b) { b.bundleIdentifier("io.github.owner").extra("SUFeedURL", "x"); },
         AppSourceType::sparkle},
        {"Electron", [](BundleBuilder& b) { b.bundleIdentifier("com.example.electron"); }, AppSourceType::github},
        {"NumericIdentifierSkipsGitHub", [](BundleBuilder& b) { b.extra("CFBundleIdentifier", 42); },
         AppSourceType::unknown},
        {"Feed", [](BundleBuilder& b) { b.extra("SUFeedURL", "https://example.com/appcast.xml"); }, AppSourceType::sparkle},
        {"Framework", sparkleFramework, AppSourceType::sparkle},
        {"Telegram", [](BundleBuilder& b) { b.bundleIdentifier("ru.keepcoder.Telegram"); }, AppSourceType::sparkle},
        {"Autoupdate", [](BundleBuilder& b) { b.folder("Contents/Frameworks/Autoupdate.app"); }, AppSourceType::sparkle},
        {"BrewMetadata", [](BundleBuilder& b) { b.file("Contents/Resources/CaskMetadata.plist", ""); },
         AppSourceType::homebrew},
        {"Owned By Cask", [](BundleBuilder&) {}, AppSourceType::homebrew},
        {"Plain", [](BundleBuilder&) {}, AppSourceType::unknown},
    };

    std::vector<fs::path> bundles;
    for (const auto& c : cases) {
        BundleBuilder builder(apps);
        builder.name(c.name).bundleIdentifier(std::string("com.example.") + c.name);
        c.configure(builder);
        bundles.push_back(builder.write());
        // The signature fake is told the path of the written bundle, so signing has to follow
        // write().
        if (c.appStoreSigned) fakes.signature->sign(bundles.back());
    }

    // Built only now because evidence() copies the Electron names. The other fakes could still be
    // changed later.
    const AppSourceClassifier classifier(fakes.evidence());
    // Raw values are compared so that a failure prints the source in readable form.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(rawValue(classifier.classifyInitialProvider(bundles[i], infoOf(bundles[i]))),
                  rawValue(cases[i].expected))
            << cases[i].name;
    // The bundle itself bears no Homebrew mark. Only the place its link leads to, a Caskroom
    // folder, gives it away, and that is settled without asking the inventory, as the list below
    // shows.
    EXPECT_EQ(rawValue(classifier.classifyInitialProvider(apps / "Linked.app", infoOf(apps / "Linked.app"))),
              rawValue(AppSourceType::homebrew));

    // The inventory, which may start a Homebrew refresh, is asked only when no earlier rule
    // decided, with the lower-cased file name.
    EXPECT_EQ(fakes.inventory->questions(),
              (std::vector<std::string>{"receiptonly.app", "numericidentifierskipsgithub.app", "owned by cask.app",
                                        "plain.app"}));

    // The source becomes the provider identifier stamped on the installation.
    const AppBundleReader reader(classifier);
    const auto store = reader.readApplication(bundles[0]);
    const auto plain = reader.readApplication(bundles.back());
    ASSERT_TRUE(store && plain);
    EXPECT_EQ(store->providerIdentifier, std::optional<std::string>("appStore"));
    // An unknown source leaves the identifier absent; it is not stamped as a name of its own.
    EXPECT_EQ(plain->providerIdentifier, std::nullopt);
}

TEST(AppSourceClassifier, HomebrewPathsAndBundleIdentifierHints) {
    test::TempDir dir;
    const auto plain = BundleBuilder(dir / "Applications").name("Plain").write();
    const auto marked = BundleBuilder(dir / "Applications").name("Marked").file("Contents/Resources/.brew", "").write();
    // The target does not exist, so the path cannot be resolved to a real file. The check has to
    // work from the text stored in the link.
    fs::create_directory_symlink("/opt/homebrew/Caskroom/x/1.0/X.app", dir / "Applications/Dangling.app");

    EXPECT_FALSE(isCaskroomPath(plain));
    EXPECT_TRUE(isCaskroomPath(marked));
    EXPECT_TRUE(isCaskroomPath(dir / "Applications/Dangling.app"));  // the link's target text counts
    // The spellings vary on purpose: upper and lower case are treated alike, and the folder may be
    // Caskroom, Cellar, .brew or one under the Homebrew prefix.
    for (const char* path : {"/usr/local/Caskroom/foo/1.0/Foo.app", "/opt/Homebrew/bin/Foo.app",
                             "/Users/me/.brew/Foo.app", "/usr/local/CELLAR/foo/Foo.app",
                             "/usr/local/Cas\u212Aroom/foo/1.0/Foo.app" /* a Kelvin sign lower-cases to k */})
        EXPECT_TRUE(isCaskroomPath(path)) << path;
    // The word has to be a whole folder name in the path. An application that is merely called
    // Caskroom does not count.
    EXPECT_FALSE(isCaskroomPath("/Applications/Caskroom.app"));

    struct Case {
        const char* identifier;
        std::optional<GitHubRepositoryHint> expected;
    };
    // The first two parts must be "io.github" or "com.github" in either letter case, and the next
    // two are owner and repository in lower case. Further parts are ignored. An empty part still
    // counts, so "io.github..repo" has four parts and gives an empty owner, while
    // "io.github.owner" has three and gives nothing.
    const Case cases[] = {
        {"io.github.owner.repo", GitHubRepositoryHint{"owner", "repo"}},
        {"COM.GitHub.Owner.Repo.Extra", GitHubRepositoryHint{"owner", "repo"}},
        {"io.github..repo", GitHubRepositoryHint{"", "repo"}},
        {"io.github.owner", std::nullopt},
        {"org.github.owner.repo", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gitHubRepositoryFromBundleIdentifier(c.identifier), c.expected) << c.identifier;
}

// The Homebrew status starts as unknown, so any other status found after the ownership pass was
// set by that pass.
AppInstallation installationAt(const fs::path& bundle, std::string name, std::string identifier,
                               std::optional<std::string> provider) {
    return AppInstallation::make(std::nullopt, std::move(name), std::move(identifier), "1.0", std::nullopt, bundle,
                                 std::nullopt, std::nullopt, std::move(provider), HomebrewStatus::unknown(), 0,
                                 std::nullopt);
}

TEST(AppSourceClassifier, HomebrewOwnershipPassRunsAfterDiscovery) {
    Fakes fakes;
    // The index claims the store application as adopted although its bundle is signed by the App
    // Store. The two pieces of evidence conflict, and the signature has to win.
    fakes.caskIndex->answer("com.example.store", HomebrewStatus::adopted("store"));
    fakes.caskIndex->answer("com.example.sparkle", HomebrewStatus::adopted("sparkly"));
    fakes.caskIndex->answer("com.wiheads.paste", HomebrewStatus::eligibleForAdoption("paste", "4.1"));
    fakes.signature->sign("/Applications/Store.app");
    const AppSourceClassifier classifier(fakes.evidence());

    // Four outcomes in one list: a claim overruled by a signature, a real adoption, one that is
    // only eligible, and one for which the index has no answer prepared.
    std::vector<AppInstallation> list = {
        installationAt("/Applications/Store.app", "Store", "com.example.store", "appStore"),
        installationAt("/Applications/Sparkly.app", "Sparkly", "com.example.sparkle", "sparkle"),
        installationAt("/Applications/Paste.app", "Paste", "com.wiheads.paste", std::nullopt),
        installationAt("/Applications/Other.app", "Other", "com.example.other", std::nullopt),
    };
    test::LogRecorder log;
    classifier.applyHomebrewOwnership(list);

    // The index is loaded once for the whole list, not once for each application.
    EXPECT_EQ(fakes.caskIndex->loads(), std::vector<bool>{false});
    // The index is asked about each installation, including the signed one, with the bundle's file
    // name and not its display name.
    EXPECT_EQ(fakes.caskIndex->questions(),
              (std::vector<std::pair<std::string, std::string>>{{"com.example.store", "Store.app"},
                                                                {"com.example.sparkle", "Sparkly.app"},
                                                                {"com.wiheads.paste", "Paste.app"},
                                                                {"com.example.other", "Other.app"}}));
    // An App Store-signed application is not treated as adopted by Homebrew.
    EXPECT_EQ(list[0].homebrewStatus, HomebrewStatus::notSupported());
    EXPECT_EQ(list[0].providerIdentifier, std::optional<std::string>("appStore"));
    EXPECT_EQ(list[1].homebrewStatus, HomebrewStatus::adopted("sparkly"));
    // Adoption replaces the provider found from the bundle, here "sparkle", so updates are then
    // looked for through Homebrew.
    EXPECT_EQ(list[1].providerIdentifier, std::optional<std::string>("homebrew"));
    EXPECT_EQ(list[2].homebrewStatus, HomebrewStatus::eligibleForAdoption("paste", "4.1"));
    // Being eligible changes the status only. The application is not managed by Homebrew yet, so
    // its provider stays absent.
    EXPECT_EQ(list[2].providerIdentifier, std::nullopt);
    EXPECT_EQ(list[3].homebrewStatus, HomebrewStatus::unknown());

    // Only the application named "Paste" writes the diagnostic lines.
    const auto messages = log.messages("AppDiscovery");
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "Classifying Paste (com.wiheads.paste)...");
    EXPECT_TRUE(messages[1].starts_with("Status = eligibleForAdoption")) << messages[1];
    EXPECT_TRUE(messages[2].starts_with("Initial Provider = ")) << messages[2];

    // Adopted, Paste also reports the switch; an empty list still loads the index.
    fakes.caskIndex->answer("com.wiheads.paste", HomebrewStatus::adopted("paste"));
    // The copy still has the eligible status from the first pass. A second pass must take the
    // index's new answer over the stored one.
    std::vector<AppInstallation> paste = {list[2]};
    classifier.applyHomebrewOwnership(paste);
    EXPECT_EQ(log.messages("AppDiscovery").back(), "Paste provider switched to homebrew");
    std::vector<AppInstallation> empty;
    classifier.applyHomebrewOwnership(empty);
    // Three passes give three loads: the classifier asks for a load on each pass, even when there
    // is nothing to look up.
    EXPECT_EQ(fakes.caskIndex->loads().size(), 3u);
}

}  // namespace
}  // namespace tandrel
