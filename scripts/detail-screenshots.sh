#!/usr/bin/env bash
# Takes pictures of the main window's detail pane for five rows (an update available, an update
# running, an update failed, a candidate that needs a refresh, an update the installed helper could
# not take because nothing runs it) into the folder given as the argument (default docs/screenshots):
# detail-update-available.png, detail-update-running.png, detail-update-failed.png,
# detail-update-stale.png, detail-update-helper-not-running.png; and the pane alone with a name of
# 120 characters and a long check error, both cut with an ellipsis (detail-long-name.png). The real
# window and engine draw on Qt's offscreen platform; the rows and operations are set on the engine
# by the test DetailScreenshots.UpdateAvailableRunningFailedAndStale, in a temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/build-common.sh
out=$(picture_folder "${1:-}")
build_with_progress --target ui_tests
TANDREL_DETAIL_SHOTS="$out" QT_QPA_PLATFORM=offscreen \
  build/tests/ui_tests --gtest_filter='DetailScreenshots.*:StartupRecoveryWindow.*:DetailPaneUi.ALongName*' --gtest_brief=1
ls "$out"/detail-update-*.png "$out"/detail-long-name.png "$out"/startup-recovery-paused.png
