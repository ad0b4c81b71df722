#!/usr/bin/env bash
# Takes screenshots of the main window on a machine without a network, into the folder given as
# the first argument:
#   offline-full-run-<appearance>.png      App Library after the first check run: every row whose
#                                          check could not reach its source shows the failure
#   offline-up-to-date-<appearance>.png    the Up to Date list after that run
#   offline-single-check-<appearance>.png  one failed row checked again on its own ("Check Selected
#                                          App for Update"): still failed, with its reason
# with <appearance> light, and dark when TANDREL_SHOTS_DARK=1. Builds the program first (installing
# what is missing), then runs it under a virtual X server (Xvfb) inside a network namespace of its
# own (unshare -n: no interface up, no route), with a generated library in a throwaway home
# folder: nothing of the user's own settings or applications is read or changed, and no request
# can leave the namespace. Must run as root (unshare).
#
# With "forwarder" as the second argument, the machine has a network path but no internet, as
# behind a home router or a local DNS forwarder whose upstream is gone: the namespace has an
# interface up and a default route, and its only name server is Debian's dnsmasq, started here on
# 127.0.0.1 with an upstream server that cannot be reached. The feeds are on names of their own,
# and it is the first run (onboarding not completed):
#   offline-forwarder-onboarding-<appearance>.png  the onboarding window after the first check run,
#                                                  saying that this computer is offline
#   offline-forwarder-full-run-<appearance>.png    App Library after it: every row "Offline"
out=${1:?usage: offline-screenshots.sh <folder> [forwarder]}
mode=${2:-no-network}
case "$mode" in
  no-network|forwarder) ;;
  *) echo "offline-screenshots: the second argument is forwarder, or nothing" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."
root=$(pwd)
./scripts/install-deps.sh
. scripts/lib/build-common.sh
build_with_progress --target Tandrel
[ -x build/Tandrel ] || { echo "offline-screenshots: the build did not produce build/Tandrel" >&2; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
umask 077

# What both runs do on the virtual screen, sourced by the shell inside each namespace.
cat >"$work/window-helpers.sh" <<'HELPERS'
picture() { xwd -root -silent | convert xwd:- "png:$1"; }
checks() { grep -hs "finished cancelled=false" "$HOME"/.local/state/Tandrel/Logs/*.log | wc -l; }
# Settled: the screen stays the same for two seconds (the search field is left out: its caret
# blinks).
still() {
  local previous="" current
  for _ in $(seq 1 60); do
    picture "$HOME/settle.png"
    current=$(convert "$HOME/settle.png" -fill black -draw "rectangle 222,90 540,134" rgb:- | md5sum)
    [ "$current" = "$previous" ] && return 0
    previous=$current
    sleep 2
  done
  echo "offline-screenshots: the window did not settle" >&2
  return 1
}
HELPERS
chmod 644 "$work/window-helpers.sh"
export TANDREL_WINDOW_HELPERS="$work/window-helpers.sh"

# Six applications: three whose Sparkle feeds would be on 127.0.0.1 (unreachable in the namespace,
# where even loopback is down), three without any feed (the unknown source asks the App Store and
# GitHub). Each has an icon.
mkdir -p "$work/library"
python3 - "$work/library" "$mode" <<'GENERATOR'
import colorsys, os, struct, sys, zlib
library, mode = sys.argv[1], sys.argv[2]
apps = [("Northwind Notes", "2.3.1", True), ("Pixel Forge", "5.0.2", True), ("Quill", "1.8", True),
        ("Basil", "2.0", False), ("Nimbus Sync", "1.9", False), ("Parcel Tracker", "2.7", False)]

def png(edge, rgb1, rgb2):
    rows = []
    r = edge * 0.22
    for y in range(edge):
        row = bytearray([0])
        for x in range(edge):
            dx = max(r - x, 0, x - (edge - 1 - r)); dy = max(r - y, 0, y - (edge - 1 - r))
            if dx * dx + dy * dy > r * r:
                row += bytes(4); continue
            t = y / (edge - 1)
            row += bytes([int(a + (b - a) * t) for a, b in zip(rgb1, rgb2)] + [255])
        rows.append(bytes(row))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", edge, edge, 8, 6, 0, 0, 0)) + \
        chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")

for i, (name, version, feed) in enumerate(apps):
    slug = "".join(ch for ch in name.lower() if ch.isalnum())
    contents = os.path.join(library, name + ".app", "Contents")
    os.makedirs(os.path.join(contents, "Resources"), exist_ok=True)
    hue = (i * 0.161) % 1.0
    image = png(64, [int(v * 255) for v in colorsys.hsv_to_rgb(hue, 0.55, 0.98)],
                [int(v * 255) for v in colorsys.hsv_to_rgb(hue, 0.85, 0.72)])
    with open(os.path.join(contents, "Resources", "AppIcon.icns"), "wb") as f:
        f.write(b"icns" + struct.pack(">I", 16 + len(image)) + b"ic12" + struct.pack(">I", 8 + len(image)) + image)
    # Behind the forwarder, feeds on names of their own (on 127.0.0.1 nothing is looked up).
    url = f"https://updates.{slug}.example.com/appcast.xml" if mode == "forwarder" else f"http://127.0.0.1:9/{slug}.xml"
    feed_key = f"<key>SUFeedURL</key><string>{url}</string>" if feed else ""
    with open(os.path.join(contents, "Info.plist"), "w") as f:
        f.write(f"""<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleName</key><string>{name}</string>
<key>CFBundleIdentifier</key><string>com.example.{slug}</string>
<key>CFBundleShortVersionString</key><string>{version}</string>
<key>CFBundleVersion</key><string>{version}</string>
<key>CFBundleIconFile</key><string>AppIcon</string>
{feed_key}
</dict></plist>
""")
GENERATOR

shoot() {  # appearance (Light or Dark)
  local appearance=$1 lower home="$work/home-$1"
  lower=$(echo "$appearance" | tr '[:upper:]' '[:lower:]')
  mkdir -p "$home/.config/Tandrel" "$home/run"
  cat >"$home/.config/Tandrel/com.tandrel.pro.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>appearanceMode</key><string>$appearance</string>
<key>hasCompletedOnboarding</key><true/>
<key>enableHomebrew</key><false/>
</dict></plist>
PLIST
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state" \
  XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" TANDREL_ROOT="$root" TANDREL_LIBRARY="$work/library" \
  TANDREL_OUT="$out" TANDREL_LOWER="$lower" \
    unshare -n xvfb-run -a -s "-screen 0 1320x820x24" bash -c '
      set -u
      "$TANDREL_ROOT/build/Tandrel" --add-scan-folder "$TANDREL_LIBRARY" &
      pid=$!
      . "$TANDREL_WINDOW_HELPERS"
      status=0
      for _ in $(seq 1 240); do [ "$(checks)" -ge 1 ] && break; sleep 0.5; done
      [ "$(checks)" -ge 1 ] || { echo "offline-screenshots: the first check run did not finish" >&2; status=1; }
      window=$(xdotool search --sync --name "^Tandrel$" | head -1)
      xdotool windowfocus --sync "$window"
      # App Library (Ctrl+6).
      xdotool key --window "$window" ctrl+6
      still || status=1
      picture "$TANDREL_OUT/offline-full-run-$TANDREL_LOWER.png"
      # Up to Date (Ctrl+3).
      xdotool key --window "$window" ctrl+3
      still || status=1
      picture "$TANDREL_OUT/offline-up-to-date-$TANDREL_LOWER.png"
      # Back to the library, one failed row found and checked again on its own (Ctrl+Shift+R).
      xdotool key --window "$window" ctrl+6
      sleep 0.5
      xdotool key --window "$window" ctrl+f
      sleep 0.5
      xdotool type --delay 40 "Basil"
      still || status=1
      before=$(grep -hs "Basil" "$HOME"/.local/state/Tandrel/Logs/*.log | wc -l)
      xdotool key --window "$window" ctrl+shift+r
      for _ in $(seq 1 120); do
        [ "$(grep -hs "Basil" "$HOME"/.local/state/Tandrel/Logs/*.log | wc -l)" -gt "$before" ] && break
        sleep 0.5
      done
      still || status=1
      picture "$TANDREL_OUT/offline-single-check-$TANDREL_LOWER.png"
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      exit $status'
  echo "$out/offline-*-$lower.png"
}

# Behind a forwarder whose upstream cannot be reached: a network namespace with a link up, an
# address and a default route through a neighbour that does not exist (nothing leaves the
# namespace), the upstream name server's address unreachable, and dnsmasq on 127.0.0.1 as the
# only name server the program's resolv.conf names.
shoot_forwarder() {  # appearance (Light or Dark)
  local appearance=$1 lower home="$work/home-forwarder-$1" ns="tandrel-fwd-$$"
  lower=$(echo "$appearance" | tr '[:upper:]' '[:lower:]')
  mkdir -p "$home/.config/Tandrel" "$home/run"
  cat >"$home/.config/Tandrel/com.tandrel.pro.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>appearanceMode</key><string>$appearance</string>
<key>enableHomebrew</key><false/>
</dict></plist>
PLIST
  printf 'nameserver 127.0.0.1\n' >"$work/resolv.conf"
  chmod 644 "$work/resolv.conf"
  ip netns add "$ns"
  # shellcheck disable=SC2064
  trap "ip netns pids $ns 2>/dev/null | xargs -r kill 2>/dev/null; ip netns del $ns 2>/dev/null; rm -rf '$work'" EXIT
  ip -n "$ns" link set lo up
  ip -n "$ns" link add tdlan0 type veth peer name tdlan1
  ip -n "$ns" addr add 10.213.0.2/24 dev tdlan0
  ip -n "$ns" link set tdlan0 up
  ip -n "$ns" link set tdlan1 up
  ip -n "$ns" route add default via 10.213.0.1 dev tdlan0
  ip -n "$ns" route add unreachable 192.0.2.53
  ip netns exec "$ns" dnsmasq --keep-in-foreground --no-resolv --no-hosts --server=192.0.2.53 \
    --listen-address=127.0.0.1 --bind-interfaces --user=nobody --group=nogroup \
    --pid-file="$work/dnsmasq.pid" --log-facility="$work/dnsmasq.log" --log-queries &
  local dnsmasq=$!
  for _ in $(seq 1 50); do [ -s "$work/dnsmasq.pid" ] && break; sleep 0.1; done
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state" \
  XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" TANDREL_ROOT="$root" TANDREL_LIBRARY="$work/library" \
  TANDREL_OUT="$out" TANDREL_LOWER="$lower" \
    ip netns exec "$ns" unshare --mount --propagation private /bin/sh -c 'mount --bind "$0" /etc/resolv.conf && exec "$@"' \
      "$work/resolv.conf" xvfb-run -a -s "-screen 0 1320x820x24" bash -c '
      set -u
      "$TANDREL_ROOT/build/Tandrel" --add-scan-folder "$TANDREL_LIBRARY" &
      pid=$!
      . "$TANDREL_WINDOW_HELPERS"
      status=0
      onboarding=$(timeout 60 xdotool search --sync --name "^Welcome to Tandrel$" | head -1) || status=1
      for _ in $(seq 1 240); do [ "$(checks)" -ge 1 ] && break; sleep 0.5; done
      [ "$(checks)" -ge 1 ] || { echo "offline-screenshots: the first check run did not finish" >&2; status=1; }
      if [ -n "$onboarding" ]; then
        xdotool windowactivate --sync "$onboarding" 2>/dev/null || xdotool windowfocus --sync "$onboarding"
        still || status=1
        picture "$TANDREL_OUT/offline-forwarder-onboarding-$TANDREL_LOWER.png"
        eval "$(xdotool getwindowgeometry --shell "$onboarding")"
        xdotool mousemove --sync $((X + 620 - 24 - 75)) $((Y + 601)) click 1  # Open My Library
        sleep 1
      fi
      window=$(xdotool search --sync --name "^Tandrel$" | head -1)
      xdotool windowfocus --sync "$window"
      xdotool key --window "$window" ctrl+6
      still || status=1
      # Northwind Notes, whose Sparkle feed is on a name of its own: its reason in the detail pane.
      xdotool mousemove --sync 335 235 click 1
      still || status=1
      picture "$TANDREL_OUT/offline-forwarder-full-run-$TANDREL_LOWER.png"
      # Every source that failed found the computer offline (no "server could not be found").
      if grep -hs "Provider .* error for " "$HOME"/.local/state/Tandrel/Logs/*.log | grep -qv "appears to be offline"; then
        echo "offline-screenshots: a check failed otherwise than offline:" >&2
        grep -hs "Provider .* error for " "$HOME"/.local/state/Tandrel/Logs/*.log | grep -v "appears to be offline" >&2
        status=1
      fi
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      exit $status' || status=$?
  kill "$dnsmasq" 2>/dev/null || true
  wait "$dnsmasq" 2>/dev/null || true
  ip netns del "$ns"
  grep -c "query\[" "$work/dnsmasq.log" | sed 's/^/offline-screenshots: dnsmasq was asked /; s/$/ questions/'
  echo "$out/offline-forwarder-*-$lower.png"
  return "${status:-0}"
}

if [ "$mode" = forwarder ]; then
  shoot_forwarder Light
  if [ "${TANDREL_SHOTS_DARK:-0}" = 1 ]; then shoot_forwarder Dark; fi
else
  shoot Light
  if [ "${TANDREL_SHOTS_DARK:-0}" = 1 ]; then shoot Dark; fi
fi
