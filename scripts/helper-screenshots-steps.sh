#!/usr/bin/env bash
# The steps of scripts/helper-screenshots.sh inside its namespace and virtual X server.
set -u
work=$TANDREL_WORK
bundle="$work/home/Applications/Tandrel.app"
"$bundle/Contents/MacOS/Tandrel" &
pid=$!
picture() { sleep 2; xwd -root -silent | convert xwd:- "png:$1"; }
click() { xdotool mousemove --sync "$1" "$2" click 1; }
fail() { echo "helper-screenshots: $*" >&2; kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; exit 1; }
answers() { [ -f "$work/helper.pid" ] && kill -0 "$(cat "$work/helper.pid")" 2>/dev/null; }

window=$(timeout 60 xdotool search --sync --name "^Welcome to Tandrel$" | head -1) || fail "the onboarding window did not appear"
sleep 4
eval "$(xdotool getwindowgeometry --shell "$window")"
click $((X + 84)) $((Y + 601))            # Optional Setup
picture "$TANDREL_OUT/helper-onboarding-before.png"
click $((X + 521)) $((Y + 263))           # the helper's Install
for i in $(seq 60); do [ -f "$work/pkexec.calls" ] && answers && break; sleep 0.5; done
sleep 8                                    # the page asks the helper for its version
picture "$TANDREL_OUT/helper-onboarding-installed.png"
grep -q "com.tandrel.pro.WardkeepInstaller install $bundle" "$work/pkexec.calls" || fail "pkexec was not asked to install"
grep -q "^ExecStart=$bundle/Contents/Library/LaunchServices/com.tandrel.pro.Wardkeep --config /etc/tandrel/wardkeep.json$" \
  /etc/systemd/system/com.tandrel.pro.Wardkeep.service || fail "the service unit does not name the bundle's helper"
[ "$(/usr/bin/systemctl is-enabled com.tandrel.pro.Wardkeep.socket)" = enabled ] || fail "the socket is not enabled"
answers || fail "the helper does not run"

click $((X + 620 - 24 - 75)) $((Y + 601)) # Continue to Library
sleep 2
click 31 8                                # the Tandrel menu
sleep 1
click 64 75                               # Settings…
sleep 3
settings=$(xdotool search --onlyvisible --name "^(Preferences|Settings|General)$" | head -1)
if [ -z "$settings" ]; then
  for w in $(xdotool search --onlyvisible --name .); do xdotool getwindowname "$w"; done >&2
  fail "no settings window"
fi
eval "$(xdotool getwindowgeometry --shell "$settings")"
click $((X + 110)) $((Y + 239))           # Advanced
picture "$TANDREL_OUT/helper-advanced-installed.png"

# The unit files are removed (and the helper stopped): Repair brings them back.
/usr/bin/systemctl disable --now com.tandrel.pro.Wardkeep.socket
rm -f /etc/systemd/system/com.tandrel.pro.Wardkeep.socket /etc/systemd/system/com.tandrel.pro.Wardkeep.service
click $((X + 110)) $((Y + 281))           # About, then Advanced again: the status is checked anew
sleep 1
click $((X + 110)) $((Y + 239))
sleep 7
click $((X + 640)) $((Y + 174))           # the helper's Install / Repair…
for i in $(seq 60); do [ -f /etc/systemd/system/com.tandrel.pro.Wardkeep.service ] && answers && break; sleep 0.5; done
sleep 8
picture "$TANDREL_OUT/helper-advanced-repaired.png"
[ -f /etc/systemd/system/com.tandrel.pro.Wardkeep.socket ] || fail "Repair did not restore the socket unit"
answers || fail "the repaired helper does not run"
cat "$work/pkexec.calls" "$work/systemctl.calls"
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
/usr/bin/systemctl stop com.tandrel.pro.Wardkeep.service
exit 0
