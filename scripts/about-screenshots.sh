#!/usr/bin/env bash
# Takes screenshots of the About window, the program's own release screen (an available update and
# the installed release 1.1.32) and the Preferences About tab, light and dark, into the folder given
# as the argument (default docs/screenshots): about-window-<appearance>.png,
# release-popup-available-<appearance>.png, release-popup-installed-<appearance>.png and
# about-in-preferences-<appearance>.png and sidebar-self-update-<appearance>.png (the sidebar's card). The widgets draw under a virtual X server (Xvfb) over a
# temporary configuration folder and a local release channel (test
# AboutScreenshots.AboutWindowAndReleasePopupLightAndDark); nothing of your own settings is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/build-common.sh
out=$(picture_folder "${1:-}")
build_with_progress --target ui_tests
TANDREL_ABOUT_SHOTS="$out" QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1400x900x24" \
  build/tests/ui_tests --gtest_filter='AboutScreenshots.*' --gtest_brief=1
ls "$out"/about-window-*.png "$out"/release-popup-*.png "$out"/about-in-preferences-*.png "$out"/sidebar-self-update-*.png
