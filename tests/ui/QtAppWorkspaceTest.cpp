/*
 * Checks which command a workspace launches for an application bundle and that copying text
 * overwrites the clipboard. Each launch case builds a bundle on disk, records commands through an
 * injected launcher and compares the last one. The clipboard test needs a running QGuiApplication.
 */
#include "ui/list/QtAppWorkspace.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <fstream>

#include "support/TempDir.h"

namespace tandrel {
namespace {

// A bundle whose Info.plist names `executable`; the file Contents/MacOS/Viewer exists.
std::filesystem::path makeBundle(const std::filesystem::path& folder, const std::string& executable) {
    const auto bundle = folder / "Viewer.app";
    std::filesystem::create_directories(bundle / "Contents/MacOS");
    // The temporary stream closes when the statement ends, so the content is on disk before the
    // bundle is opened.
    std::ofstream(bundle / "Contents/MacOS/Viewer") << "#!/bin/sh\n";
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>" << executable
        << "</string></dict></plist>";
    return bundle;
}

TEST(QtAppWorkspace, OpensTheNamedExecutableElseHandsTheBundleToXdgOpen) {
    struct Case {
        std::string executable;
        bool launches;  // the executable starts
        bool viaXdgOpen;  // else the executable itself
    };
    // The last two rows let the launch succeed, so their fallback must come from the name:
    // "../MacOS/Viewer" resolves to an existing file, "Missing" does not.
    const std::vector<Case> cases = {
        {"Viewer", true, false},
        {"Viewer", false, true},           // a bundle made for another system does not start
        {"../MacOS/Viewer", true, true},   // only a plain name inside Contents/MacOS
        {"Missing", true, true},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        const auto bundle = makeBundle(dir.path(), c.executable);
        QtAppWorkspace workspace;
        std::vector<std::string> started;
        workspace.setLauncher([&](const QString& program, const QStringList& arguments) {
            const bool isExecutable = program != QStringLiteral("xdg-open");
            std::string line = program.toStdString();
            for (const QString& argument : arguments) line += " " + argument.toStdString();
            started.push_back(line);
            // Reports failure only for a non-xdg-open program when launches is false.
            return !isExecutable || c.launches;
        });
        workspace.open(bundle);
        // Stops here on an empty list, since back() would be undefined.
        ASSERT_FALSE(started.empty()) << c.executable;
        const std::string expected = c.viaXdgOpen ? "xdg-open " + bundle.string() : (bundle / "Contents/MacOS/Viewer").string();
        // Compares the last entry because a failed executable attempt may be recorded before
        // xdg-open.
        EXPECT_EQ(started.back(), expected) << c.executable;
    }
}

TEST(QtAppWorkspace, CopyReplacesTheClipboardText) {
    // Seeds different text so that a copy doing nothing fails.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    QtAppWorkspace workspace;
    workspace.copyText("/Applications/Viewer.app");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("/Applications/Viewer.app"));
}

}  // namespace
}  // namespace tandrel
