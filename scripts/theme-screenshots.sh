#!/usr/bin/env bash
# Takes pictures of what follows a live switch of the theme and of the text scale, into the folder
# given as the argument (default docs/screenshots), on a virtual X server (Xvfb):
#   update-alert-<appearance>.png              an update alert, opened light, switched live
#   update-alert-64-failures-<appearance>.png  the alert with 64 failures (its message scrolls)
#   terminal-panel-live-<appearance>.png       the terminal panel after a live switch
#   terminal-panel-text-scale-1.5.png          the terminal panel after the text scale moved to 1.5
# with <appearance> light and dark. The real widgets draw in the tests
# MainWindowFrame.AlertsFollowALiveThemeSwitch, Screens.TheTerminalPanelFollowsALiveThemeSwitch
# and Screens.TheMinimiseButtonSpringsAndTheHeaderFollowsTheTextScale, in temporary folders.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/build-common.sh
out=$(picture_folder "${1:-}")
build_with_progress --target ui_tests
TANDREL_SCREENSHOT_DIR="$out" QT_QPA_PLATFORM=xcb xvfb-run -a -s "-nolisten tcp -screen 0 1280x800x24" \
  build/tests/ui_tests --gtest_brief=1 --gtest_filter='MainWindowFrame.AlertsFollowALiveThemeSwitch:Screens.TheTerminalPanelFollowsALiveThemeSwitch:Screens.TheMinimiseButtonSpringsAndTheHeaderFollowsTheTextScale'
ls "$out"/update-alert-*.png "$out"/terminal-panel-live-*.png "$out"/terminal-panel-text-scale-1.5.png
