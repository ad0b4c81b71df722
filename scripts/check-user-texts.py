#!/usr/bin/env python3
"""Checks that no text the program shows speaks of a macOS place, key or product.

Scans every string literal of src/ and tools/ (the tables of failure texts, the helper's errors,
menus, alerts, onboarding, preferences, the release screens) for the macOS key symbols
(Command, Option, Control: U+2318, U+2325, U+2303, written as characters or as \\u escapes) and
for "Finder", "System Settings", "System Preferences" and "Dock" as words. A Linux desktop has
"Show in Folder", autostart, a tray icon and Ctrl instead. The stored raw values of the display
mode keep their spelling (a file format); what the picker shows comes from displayModeTitle.

Usage: check-user-texts.py [repository root]. Exit status 1 with one line per fault.
"""
import os
import re
import sys

LITERAL = re.compile(r'"(?:[^"\\\n]|\\.)*"')
FORBIDDEN = re.compile(
    r"[\u2318\u2325\u2303]|\\u(?:2318|2325|2303)|\bFinder\b|System Settings|System Preferences|\bDock\b")
# Stored raw values, never shown: (file, literal).
STORED = {
    ("src/settings/DisplaySettings.h", '"Dock & Menu Bar"'),
    ("src/settings/DisplaySettings.h", '"Dock Only"'),
    ("src/settings/DisplaySettings.h", '"Menu Bar Only"'),
}


def faults_in(path, text):
    for number, line in enumerate(text.splitlines(), 1):
        for literal in LITERAL.findall(line):
            if FORBIDDEN.search(literal) and (path, literal) not in STORED:
                yield f"{path}:{number}: {literal}"


def self_check():
    # The patterns catch what they are for and leave symbol names and identifiers alone.
    caught = ['"Reveal in Finder"', '"\\u2318"', '"\u2325-click"', '"Open System Settings"', '"Show Dock Icon Badge"']
    passed = ['"dock.rectangle"', '"AIFinderResult"', '"Show in Folder"', '"Ctrl+Shift+U"', '"Docker"']
    wrong = [t for t in caught if not list(faults_in("x.cpp", t))] + [t for t in passed if list(faults_in("x.cpp", t))]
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
