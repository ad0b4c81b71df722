#!/usr/bin/env bash
# Takes pictures of the main window on a 1024 x 768 screen and of the Update All alert with 64
# failures into the folder given as the argument (default docs/screenshots):
#   main-window-1024x768.png            the window maximised on a 1024 x 768 X server (Xvfb)
#   update-all-failures-grouped.png     eight failures, reasons grouped
#   update-all-failures-scrolling.png   64 failures: the message scrolls under the title
# The real window and engine draw in the tests SmallScreenOnX.* (under xvfb-run) and
# MainWindowFrame.ManyFailuresFitTheScreenAndTellEachReasonOnce (offscreen), in temporary folders.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/build-common.sh
out=$(picture_folder "${1:-}")
build_with_progress --target ui_tests
TANDREL_SCREENSHOT_DIR="$out" QT_QPA_PLATFORM=xcb xvfb-run -a -s "-nolisten tcp -screen 0 1024x768x24" \
  build/tests/ui_tests --gtest_filter='SmallScreenOnX.*' --gtest_brief=1
TANDREL_SCREENSHOT_DIR="$out" QT_QPA_PLATFORM=offscreen \
  build/tests/ui_tests --gtest_filter='MainWindowFrame.ManyFailuresFitTheScreenAndTellEachReasonOnce' --gtest_brief=1
ls "$out"/main-window-1024x768.png "$out"/update-all-failures-*.png
