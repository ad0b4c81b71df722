#!/usr/bin/env bash
# Takes pictures of every tab of the Preferences window, light and dark, into the folder given as
# the argument (default docs/screenshots): preferences-<tab>-<appearance>.png with <tab> the tab's
# raw value (preferences, appearance, keyboardShortcuts, locations, updates, apps, tandrelAI,
# advanced; the About tab is the About tool's, about-in-preferences-*.png) and <appearance> light or
# dark. The real window and settings store draw under a
# virtual X server (Xvfb) over a temporary configuration folder (test
# PreferencesScreenshots.EveryTabLightAndDark); nothing of your own settings is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/build-common.sh
out=$(picture_folder "${1:-}")
build_with_progress --target ui_tests
TANDREL_PREFERENCES_SHOTS="$out" QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1400x900x24" \
  build/tests/ui_tests --gtest_filter='PreferencesScreenshots.*' --gtest_brief=1
ls "$out"/preferences-*.png
