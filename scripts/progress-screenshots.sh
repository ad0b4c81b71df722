#!/usr/bin/env bash
# Takes pictures of the "Updates" panel and the "Recently Updated" pane, light and dark, into the
# folder given as the argument (default docs/screenshots): update-progress-<appearance>.png (a
# running update at 45 % of 1.5 GB, one finishing, a queued, a failed, a waiting-for-the-user and a
# completed one), recently-updated-<appearance>.png (the Apps tab) and
# recently-updated-casks-<appearance>.png, with <appearance> light and dark. The real main window,
# engine and settings store draw under a virtual X server (Xvfb); the operations and the history
# are set up by the test ProgressScreenshots.PanelAndHistoryLightAndDark in a temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/build-common.sh
out=$(picture_folder "${1:-}")
build_with_progress --target ui_tests
TANDREL_PROGRESS_SHOTS="$out" QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1400x900x24" \
  build/tests/ui_tests --gtest_filter='ProgressScreenshots.*' --gtest_brief=1
ls "$out"/update-progress-*.png "$out"/recently-updated-*.png
