#!/usr/bin/env bash
# A first run of the real program under a virtual X server (Xvfb), from an empty configuration
# folder in a throwaway home: takes a picture of the onboarding window's results page
# (onboarding-results.png), clicks "Optional Setup" (onboarding-setup.png), the Privileged Helper's
# "Install" (onboarding-setup-install.png: its caption says why it did not install, wrapped inside
# the row), clicks "Continue to Library" and takes a picture of the main window that remains
# (onboarding-done.png), into the folder given as the first argument (default docs/screenshots), in
# the appearance given as the second (light, the default, or dark; dark pictures end in "-dark"). Fails when the window does not appear or
# the stored settings do not say that onboarding was completed. Nothing leaves the machine and
# nothing of your own settings is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/screenshots}
case "${2:-light}" in
  light) suffix="" ;;
  dark) suffix="-dark" ;;
  *) echo "onboarding-screenshots: the appearance is light or dark" >&2; exit 2 ;;
esac
mkdir -p "$out"
out=$(cd "$out" && pwd)
. scripts/lib/build-common.sh
build_with_progress --target Tandrel
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
home="$work/home"
mkdir -p "$home/.config/Tandrel" "$home/run"
chmod 700 "$home/run"
if [ -n "$suffix" ]; then
  cat >"$home/.config/Tandrel/com.tandrel.pro.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>appearanceMode</key><string>Dark</string></dict></plist>
PLIST
fi
HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state" \
XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" TANDREL_ROOT="$PWD" TANDREL_OUT="$out" TANDREL_SUFFIX="$suffix" \
  xvfb-run -a -s "-screen 0 1320x820x24" bash -c '
    set -u
    "$TANDREL_ROOT/build/Tandrel" &
    pid=$!
    picture() { sleep 2; xwd -root -silent | convert xwd:- "png:${1%.png}$TANDREL_SUFFIX.png"; }
    click() { xdotool mousemove --sync "$1" "$2" click 1; }
    status=0
    window=$(timeout 60 xdotool search --sync --name "^Welcome to Tandrel$" | head -1) || status=1
    if [ "$status" = 0 ]; then
      # The first scan of the empty library ends within a few seconds.
      sleep 4
      picture "$TANDREL_OUT/onboarding-results.png"
      eval "$(xdotool getwindowgeometry --shell "$window")"
      click $((X + 84)) $((Y + 601))           # Optional Setup
      picture "$TANDREL_OUT/onboarding-setup.png"
      click $((X + 520)) $((Y + 263))          # the Privileged Helper'"'"'s Install
      sleep 4
      picture "$TANDREL_OUT/onboarding-setup-install.png"
      click $((X + 620 - 24 - 75)) $((Y + 601))  # Continue to Library
      picture "$TANDREL_OUT/onboarding-done.png"
      if xdotool search --name "^Welcome to Tandrel$" | xargs -r xdotool getwindowgeometry >/dev/null 2>&1 &&
         [ -n "$(xdotool search --onlyvisible --name "^Welcome to Tandrel$" 2>/dev/null)" ]; then
        echo "onboarding-screenshots: the onboarding window is still shown" >&2
        status=1
      fi
    else
      echo "onboarding-screenshots: the onboarding window did not appear" >&2
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    exit $status
  '
stored=$(python3 -c 'import plistlib, sys; print(plistlib.load(open(sys.argv[1], "rb")).get("hasCompletedOnboarding"))' \
  "$home/.config/Tandrel/com.tandrel.pro.plist")
if [ "$stored" != "True" ]; then
  echo "onboarding-screenshots: onboarding was not stored as completed ($stored)" >&2
  exit 1
fi
ls "$out"/onboarding-*"$suffix".png
