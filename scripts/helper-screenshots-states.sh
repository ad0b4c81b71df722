#!/usr/bin/env bash
# The helper rows of Settings > Advanced in the states of a helper that runs but refuses its
# caller, drawn on a virtual X server (Xvfb) by the real section, run as the tests' unprivileged
# administrator against the real helper daemon as root (the test
# HelperRowsAgainstTheDaemon.ARunningHelperThatRefusesTheAccountOrTheCopySaysWhich):
#   helper-advanced-refusing-this-copy.png     a copy the helper does not serve
#   helper-advanced-refusing-this-account.png  a socket closed to this account (another group's)
# and the section's widget test in each state of a helper that does not answer
# (AdvancedSection.TheHelperRowSaysWhyTheHelperDoesNotAnswer), on the same display:
#   advanced-helper-*.png (never installed, installed and not running, and the others)
# into the folder given as the argument (default docs/screenshots). Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/build-common.sh
out=$(picture_folder "${1:-}")
if [ "$(id -u)" != 0 ]; then echo "helper-screenshots-states: run as root (the helper daemon runs as root)" >&2; exit 1; fi
build_with_progress --target wardkeep_tests helper_rows_client ui_tests
tests/wardkeep/MakeTestUsers.sh
work=$(mktemp -d)
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp -ac >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; rm -rf "$work"' EXIT
until DISPLAY=$display xdpyinfo >/dev/null 2>&1; do kill -0 "$xvfb" 2>/dev/null || { echo "Xvfb ended" >&2; exit 1; }; sleep 0.1; done
# The pictures are written by the test user's program.
chmod 0755 "$work"
mkdir "$work/shots"
chmod 0777 "$work/shots"
DISPLAY=$display TANDREL_HELPER_STATE_SHOTS="$work/shots" build/tests/wardkeep_tests \
  --gtest_filter='HelperRowsAgainstTheDaemon.ARunningHelperThatRefusesTheAccountOrTheCopySaysWhich' --gtest_brief=1
for picture in helper-advanced-refusing-this-copy.png helper-advanced-refusing-this-account.png; do
  [ -s "$work/shots/$picture" ] || { echo "helper-screenshots-states: no $picture" >&2; exit 1; }
  cp "$work/shots/$picture" "$out/$picture"
done
mkdir "$work/ui"
DISPLAY=$display QT_QPA_PLATFORM=xcb TANDREL_SCREENSHOT_DIR="$work/ui" build/tests/ui_tests \
  --gtest_filter='AdvancedSection.TheHelperRowSaysWhyTheHelperDoesNotAnswer' --gtest_brief=1
cp "$work"/ui/advanced-helper-*.png "$out/"
ls "$out"/helper-advanced-refusing-*.png "$out"/advanced-helper-*.png
