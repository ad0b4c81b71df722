#!/usr/bin/env python3
"""Checks that no text the program shows speaks of a macOS place, key or product.

Scans every string literal of src/ and tools/ (the tables of failure texts, the helper's errors,
menus, alerts, onboarding, preferences, the release screens) for the macOS key symbols
(Command, Option, Control: U+2318, U+2325, U+2303, written as characters or as \\u escapes) and
for "Finder", "System Settings", "System Preferences", "Dock", "menu bar", "Mac", "macOS" and
"Apple Silicon" as words. A Linux desktop has "Show in Folder", autostart, a tray icon, Ctrl,
"this computer", the running system's name and version, "the system installer" and "arm64"
instead. The stored raw values of the display mode keep their spelling (a file format); what the
picker shows comes from displayModeTitle. Texts that are never shown (a web client's identity,
signing-authority names matched in certificates, asset and page names looked for on the web, the
stand-in tools' own output) keep theirs. "macOS" stays only where a text names an application's
own stated minimum macOS version (MINIMUM_VERSION), or where it names macOS as another system than
this one, whose feature is not here (OTHER_SYSTEM).

Usage: check-user-texts.py [repository root]. Exit status 1 with one line per fault.
"""
import os
import re
import sys

LITERAL = re.compile(r'"(?:[^"\\\n]|\\.)*"')
FORBIDDEN = re.compile(
    r"[\u2318\u2325\u2303]|\\u(?:2318|2325|2303)|\bFinder\b|System Settings|System Preferences|\bDock\b"
    r"|\b[Mm]enu [Bb]ar\b|\bMac(?:intosh)?\b|\bmacOS\b|\bMac's\b|Apple Silicon"
    # The ways of that system a Linux user does not have: mounting an image by opening it, the
    # Force Quit window, dragging to the Applications folder, its launch checks, its translator,
    # its download attribute, its service and code-signing interfaces.
    r"|\b(?:open|mount) the DMG\b|\bForce Quit\b|\bDrag \w+ to Applications\b|\bGatekeeper\b|\bRosetta\b"
    r"|\bQuarantine was not changed\b|\bquarantine attribute\b|\bSMAppService\b|\bSecCode\b")
# Escapes such as \n join a word to the one before it; they count as a space.
ESCAPE = re.compile(r"\\[ntr]")
# Stored raw values, never shown: (file, literal).
STORED = {
    ("src/settings/DisplaySettings.h", '"Dock & Menu Bar"'),
    ("src/settings/DisplaySettings.h", '"Dock Only"'),
    ("src/settings/DisplaySettings.h", '"Menu Bar Only"'),
    # A web client's identity, sent to servers that serve desktop browsers only.
    ("src/sources/UnknownFallbackCheckService.h", '"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15"'),
    ("src/releasenotes/ReleaseNotesDiscoveryEngine.h",
     '"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "'),
    ("src/releasenotes/ReleaseNotesPageFetching.cpp", '"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15"'),
    ("src/releasenotes/RemoteReleaseNotesFetcher.cpp", '"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15"'),
    # Names matched in what others publish: signing authorities, release assets, support pages.
    ("src/sources/AppStoreSigningClassifier.cpp", '"Apple Mac OS Application Signing"'),
    ("src/sources/AppStoreSigningClassifier.cpp", '"3rd Party Mac Developer Application"'),
    ("src/sources/GitHubRepositoryEvidence.cpp", '" for Mac"'),
    ("src/sources/GitHubRepositoryEvidence.cpp", '" for macOS"'),
    ("src/sources/GitHubRepositoryEvidence.h", '" for Mac"'),
    ("src/releasenotes/ReleaseNotesDiscoveryEngine.cpp", '"Mac"'),
    ("src/releasenotes/ReleaseNotesDiscoveryEngine.h", '"/support/releasenotes/?product=%APP%+for+Mac"'),
    # The stand-in of the package tool prints what its original prints; its readers match it.
    ("tools/platformtools/Packages.cpp", '"   Status: signed by a certificate trusted by macOS\\n"'),
}
# Texts that name an application's own stated minimum macOS version: (file, literal).
MINIMUM_VERSION = {
    ("src/model/UpdateFailureTexts.cpp", '"This update requires newer macOS"'),
    ("src/model/UpdateFailureTexts.cpp",
     '"This computer does not meet the update\'s stated minimum macOS requirement. Nothing was downloaded or installed."'),
    ("src/model/UpdateFailureTexts.cpp",
     '"Tandrel could not establish a trustworthy minimum-macOS requirement from the available source and staged-artifact evidence. Nothing was installed."'),
    ("src/model/UpdateFailureTexts.cpp", '" requires macOS "'),
    ("src/model/UpdateFailureTexts.cpp", '" as the minimum macOS version for "'),
    ("src/selfupdate/SelfUpdateRelease.cpp", '"The release manifest has invalid minimum macOS metadata."'),
    ("src/trust/ArtifactCompatibilityInspector.cpp", '": macOS "'),
    ("src/trust/ArtifactCompatibilityInspector.cpp", '" requires macOS "'),
    ("src/execution/UpdateExecutionCoordinator.cpp", '"The cached minimum-macOS metadata is malformed."'),
    ("src/execution/UpdateOperationManager.cpp",
     '"Minimum-macOS compatibility will be verified from the staged artifact before installation."'),
}


# Texts that name macOS as another system than this one, where a feature exists only there: (file, literal).
OTHER_SYSTEM = {
    ("src/app/homebrew/HomebrewOutdatedScreenModel.h",
     '"Casks are a macOS feature of Homebrew. Homebrew on Linux installs formulae only, so there are no casks to "'),
}


def faults_in(path, text):
    for number, line in enumerate(text.splitlines(), 1):
        for literal in LITERAL.findall(line):
            if (path, literal) in STORED:
                continue
            plain = ESCAPE.sub(" ", literal)
            if not FORBIDDEN.search(plain):
                continue
            if ((path, literal) in MINIMUM_VERSION or (path, literal) in OTHER_SYSTEM) and \
                    not FORBIDDEN.search(re.sub(r"\bmacOS\b", "", plain)):
                continue
            yield f"{path}:{number}: {literal}"


def self_check():
    # The patterns catch what they are for and leave symbol names and identifiers alone.
    # (file, literal): each word the check is for, in the places it hides, and what it leaves alone.
    caught = [("x.cpp", t) for t in [
        '"Reveal in Finder"', '"\\u2318"', '"\u2318Q"', '"\u2325-click"', '"Open System Settings"', '"Show Dock Icon Badge"',
        '"Your Mac thanks you"', '"Check this Mac\'s date and time."', '"Verifying macOS compatibility..."',
        '"\\nmacOS: "', '"Switch to Apple Silicon?"', '"Show in menu bar"', '"Keep in the Menu Bar"',
        '"the reported macOS 27 issue"', '"Mac App Store"', '"1. Download it and open the DMG."',
        '"If it is unresponsive, use Force Quit."', '"3. Drag Tandrel to Applications and choose Replace"',
        '"signature, publisher, or Gatekeeper revalidation."', '"Running under Rosetta: "',
        '"Quarantine was not changed."', '"could not safely update its quarantine attribute."',
        '"SMAppService daemon status: "', '"unable to obtain SecCode ("']]
    # A minimum-version text may say macOS, but not "Mac" besides it; other files may not say it.
    caught += [("src/model/UpdateFailureTexts.cpp", '" requires macOS on this Mac "'),
               ("src/app/Other.cpp", '" requires macOS "')]
    passed = [("x.cpp", t) for t in [
        '"dock.rectangle"', '"AIFinderResult"', '"Show in Folder"', '"Ctrl+Shift+U"', '"Docker"', '"MacroRecorder"',
        '"this computer"', '"menubar.icon"', '"arm64"', '"Immaculate"', '"Contents/MacOS/"', '"isRosetta"',
        '"SMAppServiceErrorDomain"', '"The update container is not a supported ZIP or DMG."', '"-gatekeeper"']]
    passed += [("src/model/UpdateFailureTexts.cpp", '" requires macOS "'),
               ("src/sources/AppStoreSigningClassifier.cpp", '"3rd Party Mac Developer Application"')]
    wrong = [t for p, t in caught if not list(faults_in(p, t))] + [t for p, t in passed if list(faults_in(p, t))]
    for text in wrong:
        print(f"user-texts: the check itself misjudges {text}")
    return not wrong


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    ok = self_check()
    for top in ("src", "tools"):
        for folder, _, names in os.walk(os.path.join(root, top)):
            for name in sorted(names):
                if not name.endswith((".h", ".hpp", ".cpp")):
                    continue
                full = os.path.join(folder, name)
                with open(full, encoding="utf-8") as source:
                    for fault in faults_in(os.path.relpath(full, root), source.read()):
                        print("user-texts: " + fault)
                        ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
