#!/usr/bin/env bash
# Takes a picture of the main window with a search that matches nothing (search-no-results.png:
# the list area says "No Results for “zzq”") into the folder given as the argument (default
# docs/screenshots). The real window and engine draw on a virtual X server (Xvfb) in the test
# EmptySearchOnX.ASearchWithoutMatchesSaysSoAndClearingItBringsTheRowsBack, which types the search
# with the keyboard, in temporary folders.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/build-common.sh
out=$(picture_folder "${1:-}")
build_with_progress --target ui_tests
TANDREL_SCREENSHOT_DIR="$out" QT_QPA_PLATFORM=xcb xvfb-run -a -s "-nolisten tcp -screen 0 1600x1000x24" \
  build/tests/ui_tests --gtest_filter='EmptySearchOnX.*' --gtest_brief=1
ls "$out"/search-no-results.png
