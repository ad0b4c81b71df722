#!/usr/bin/env bash
# Updates from the window, end to end, in the real program under a virtual X server (Xvfb): a
# generated library of six applications whose Sparkle feeds and archives (a ZIP of the new version,
# signed with a throwaway EdDSA key whose public key is in each application's Info.plist) come from
# a local web server on 127.0.0.1, in a throwaway home folder. The script selects one application
# and presses Update (Ctrl+U), then Update All (Ctrl+Shift+U), and saves into the folder given as
# the argument (default docs/screenshots):
#   update-e2e-before.png    the list once the first check run has finished
#   update-e2e-one.png       after Update on the selected application
#   update-e2e-all.png       after Update All
#   update-e2e.log           the program's log
#
# The program accepts a Sparkle feed only from a strict https origin (no port, a certificate it
# trusts). A local server here is plain http on a port, and the program has no setting for a test
# certificate authority or for reaching a named host at 127.0.0.1, so every start path must end in
# the clear refusal: the alert names the application, the log names the refused case
# (sparkle.insecureMetadataOrigin), and no application on disk changes. The script checks exactly
# that, and fails when an update is refused for any other reason or when a bundle changed.
# Nothing leaves the machine and nothing of your own settings or applications is read or changed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${1:-docs/screenshots}
mkdir -p "$out"
out=$(cd "$out" && pwd)
cmake --preset default >/dev/null
cmake --build --preset default --target Tandrel -- -j3 | grep -vE '^\[[0-9]+/[0-9]+\] ' || true

work=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
umask 077
mkdir -p "$work/feeds" "$work/library" "$work/home/.config/Tandrel" "$work/home/run"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
python3 -m http.server --bind 127.0.0.1 --directory "$work/feeds" "$port" >/dev/null 2>&1 &
server=$!

# The throwaway signing key of the feeds; its raw 32-byte public key goes into SUPublicEDKey.
openssl genpkey -algorithm ed25519 -out "$work/feed-key.pem" 2>/dev/null
public_key=$(openssl pkey -in "$work/feed-key.pem" -pubout -outform DER | tail -c 32 | base64 -w0)

# name, installed version, version in the feed
apps=("Northwind Notes|2.3.1|2.4.0" "Pixel Forge|5.0.2|5.1.3" "Quill|1.8|1.9.2" "Cartograph|0.9.7|1.0.0"
      "Beacon|3.1|3.2.1" "Tessellate|1.2.0|1.3.0")
write_bundle() {  # folder, name, identifier, version, feed URL
  mkdir -p "$1/Contents/MacOS" "$1/Contents/Resources"
  printf '#!/bin/sh\nexit 0\n' >"$1/Contents/MacOS/$2"
  chmod 755 "$1/Contents/MacOS/$2"
  cat >"$1/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleName</key><string>$2</string>
<key>CFBundleExecutable</key><string>$2</string>
<key>CFBundleIdentifier</key><string>$3</string>
<key>CFBundleShortVersionString</key><string>$4</string>
<key>CFBundleVersion</key><string>$4</string>
<key>SUFeedURL</key><string>$5</string>
<key>SUPublicEDKey</key><string>$public_key</string>
</dict></plist>
PLIST
}
for entry in "${apps[@]}"; do
  IFS='|' read -r name installed newest <<<"$entry"
  slug=$(tr -cd '[:alnum:]' <<<"${name,,}")
  feed="http://127.0.0.1:$port/$slug.xml"
  write_bundle "$work/library/$name.app" "$name" "com.example.$slug" "$installed" "$feed"
  # The new version as a ZIP archive, its EdDSA signature and the feed that offers it.
  mkdir -p "$work/build-$slug"
  write_bundle "$work/build-$slug/$name.app" "$name" "com.example.$slug" "$newest" "$feed"
  (cd "$work/build-$slug" && zip -qry "$work/feeds/$slug-$newest.zip" "$name.app")
  archive="$work/feeds/$slug-$newest.zip"
  signature=$(openssl pkeyutl -sign -inkey "$work/feed-key.pem" -rawin -in "$archive" | base64 -w0)
  cat >"$work/feeds/$slug.xml" <<FEED
<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
<channel><title>$name</title>
<item><title>$name $newest</title><pubDate>Mon, 07 Dec 2026 10:00:00 +0000</pubDate>
<sparkle:version>$newest</sparkle:version><sparkle:shortVersionString>$newest</sparkle:shortVersionString>
<description><![CDATA[<ul><li>Fixes</li></ul>]]></description>
<enclosure url="http://127.0.0.1:$port/$slug-$newest.zip" length="$(stat -c %s "$archive")"
  type="application/octet-stream" sparkle:edSignature="$signature"/>
</item></channel></rss>
FEED
done
find "$work/library" -name Info.plist -exec md5sum {} + | sort >"$work/before.md5"

home="$work/home"
chmod 700 "$home/run"
cat >"$home/.config/Tandrel/com.tandrel.pro.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>appearanceMode</key><string>Light</string>
<key>hasCompletedOnboarding</key><true/>
<key>enableHomebrew</key><false/>
<key>enableAppStore</key><false/>
</dict></plist>
PLIST

HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state" \
XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" TANDREL_ROOT="$root" TANDREL_OUT="$out" \
TANDREL_LIBRARY="$work/library" \
  xvfb-run -a -s "-screen 0 1320x820x24" bash -c '
    set -u
    "$TANDREL_ROOT/build/Tandrel" --add-scan-folder "$TANDREL_LIBRARY" &
    pid=$!
    logs="$HOME/.local/state/Tandrel/Logs"
    picture() { xwd -root -silent | convert xwd:- "png:$1"; }
    dismiss() {
      for other in $(xdotool search --onlyvisible --name ".*" 2>/dev/null); do
        [ "$other" = "$window" ] && continue
        local WIDTH=0 HEIGHT=0 X=0 Y=0 SCREEN=0 WINDOW=0
        eval "$(xdotool getwindowgeometry --shell "$other" 2>/dev/null)"
        if [ "$WIDTH" -gt 150 ] && [ "$WIDTH" -lt 900 ] && [ "$HEIGHT" -gt 60 ]; then
          xdotool windowfocus --sync "$other" 2>/dev/null && xdotool key --window "$other" Return 2>/dev/null
          sleep 1
        fi
      done
    }
    status=0
    # The first check run ends with this line in the log.
    for _ in $(seq 1 240); do
      grep -qs "finished cancelled=false" "$logs"/*.log && break
      sleep 0.5
    done
    sleep 3
    picture "$TANDREL_OUT/update-e2e-before.png"
    window=$(timeout 30 xdotool search --sync --name "^Tandrel$" | head -1) || status=1
    if [ "$status" = 0 ]; then
      # No window manager runs here: the window gets the keyboard focus directly.
      xdotool windowfocus --sync "$window"
      eval "$(xdotool getwindowgeometry --shell "$window")"
      # The first row of the update list, then Update (Ctrl+U).
      xdotool mousemove --sync $((X + 420)) $((Y + 150)) click 1
      sleep 1
      xdotool key --window "$window" ctrl+u
      for _ in $(seq 1 60); do
        [ "$(grep -hc "Preparing the update of" "$logs"/*.log)" -ge 1 ] && break
        sleep 0.5
      done
      sleep 2
      picture "$TANDREL_OUT/update-e2e-one.png"
      # Dismiss the alert (a window of its own: Return presses its default button), then Update
      # All (Ctrl+Shift+U) in the main window.
      dismiss
      xdotool windowfocus --sync "$window"
      xdotool key --window "$window" ctrl+shift+u
      for _ in $(seq 1 60); do
        [ "$(grep -hc "Preparing the update of" "$logs"/*.log)" -ge 6 ] && break
        sleep 0.5
      done
      sleep 2
      picture "$TANDREL_OUT/update-e2e-all.png"
    fi
    cat "$logs"/*.log >"$TANDREL_OUT/update-e2e.log" 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    exit $status'

# The checks: every start path refused for the feed's origin and for nothing else, one refusal for
# the single update and one for each application of Update All, and no bundle on disk changed.
fail=0
refusals=$(grep -c "Preparing the update of .* (sparkle) failed: sparkle.insecureMetadataOrigin" "$out/update-e2e.log" || true)
others=$(grep "Preparing the update of" "$out/update-e2e.log" | grep -vc "sparkle.insecureMetadataOrigin" || true)
if [ "$refusals" -lt 6 ]; then echo "update-e2e: expected at least 6 refused preparations, saw $refusals" >&2; fail=1; fi
if [ "$others" -ne 0 ]; then echo "update-e2e: $others preparations failed for another reason" >&2; fail=1; fi
find "$work/library" -name Info.plist -exec md5sum {} + | sort >"$work/after.md5"
if ! cmp -s "$work/before.md5" "$work/after.md5"; then echo "update-e2e: an application on disk changed" >&2; fail=1; fi
for picture in update-e2e-before update-e2e-one update-e2e-all; do
  [ -s "$out/$picture.png" ] || { echo "update-e2e: $picture.png is missing" >&2; fail=1; }
done
[ "$fail" = 0 ] && echo "update-e2e: $refusals start paths refused for the insecure feed origin; nothing installed"
exit $fail
