#!/usr/bin/env bash
# Takes screenshots of the main window, light and dark, into the folder given as the argument
# (main-window-light.png, main-window-dark.png). Builds the program first (installing what is
# missing), then runs it under a virtual X server (Xvfb) with a generated library whose update feeds
# come from a local web server on 127.0.0.1, in a throwaway home folder: nothing of the user's own
# settings or applications is read or changed, and nothing leaves the machine.
set -euo pipefail
out=${1:?usage: screenshots.sh <folder>}
cd "$(dirname "$0")/.."
root=$(pwd)
./scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target Tandrel | grep -vE '^\[[0-9]+/[0-9]+\] ' || true
[ -x build/Tandrel ] || { echo "screenshots: the build did not produce build/Tandrel" >&2; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)

work=$(mktemp -d)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
umask 077

# The local feed server, on a free port.
mkdir -p "$work/feeds" "$work/library"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
python3 -m http.server --bind 127.0.0.1 --directory "$work/feeds" "$port" >/dev/null 2>&1 &
server=$!

# name | bundle identifier | installed version | newest version in its feed ("" : no feed)
apps=(
  "Northwind Notes|com.example.northwind-notes|2.3.1|2.4.0"
  "Pixel Forge|com.example.pixelforge|5.0.2|5.1.3"
  "Quill|com.example.quill|1.8|1.9.2"
  "Harbor VPN|com.example.harbor|3.2.0|3.2.0"
  "Lumen Reader|com.example.lumen|4.1.0|4.1.0"
  "Cartograph|com.example.cartograph|0.9.7|1.0.0"
  "Tally|com.example.tally|7.4|7.4"
  "Waveform Studio|com.example.waveform|12.0.1|12.2"
  "Basil|com.example.basil|2.0|"
)
for app in "${apps[@]}"; do
  IFS='|' read -r name identifier installed newest <<<"$app"
  contents="$work/library/$name.app/Contents"
  mkdir -p "$contents"
  feedKey=""
  if [ -n "$newest" ]; then
    feed="${identifier##*.}.xml"
    feedKey="<key>SUFeedURL</key><string>http://127.0.0.1:$port/$feed</string>"
    cat >"$work/feeds/$feed" <<FEED
<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
<channel><title>$name</title>
<item><title>$name $newest</title><pubDate>Mon, 07 Dec 2026 10:00:00 +0000</pubDate>
<sparkle:version>$newest</sparkle:version><sparkle:shortVersionString>$newest</sparkle:shortVersionString>
<description><![CDATA[<ul><li>Faster start-up</li><li>Fixes</li></ul>]]></description>
<enclosure url="https://downloads.example.com/${identifier##*.}-$newest.zip" length="1048576" type="application/octet-stream"/>
</item></channel></rss>
FEED
  fi
  cat >"$contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleName</key><string>$name</string>
<key>CFBundleIdentifier</key><string>$identifier</string>
<key>CFBundleShortVersionString</key><string>$installed</string>
<key>CFBundleVersion</key><string>$installed</string>
$feedKey
</dict></plist>
PLIST
done

shoot() {  # appearance (Light or Dark), output file
  local appearance=$1 file=$2 home="$work/home-$1"
  mkdir -p "$home/.config/Tandrel" "$work/run-$1"
  cat >"$home/.config/Tandrel/com.tandrel.pro.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>appearanceMode</key><string>$appearance</string>
<key>hasCompletedOnboarding</key><true/>
<key>enableHomebrew</key><false/>
<key>enableAppStore</key><false/>
</dict></plist>
PLIST
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state" \
  XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$work/run-$1" TANDREL_SHOT="$file" TANDREL_ROOT="$root" \
  TANDREL_LIBRARY="$work/library" \
    xvfb-run -a -s "-screen 0 1320x820x24" bash -c '
      "$TANDREL_ROOT/build/Tandrel" --add-scan-folder "$TANDREL_LIBRARY" &
      pid=$!
      # Wait until the first check run has finished (its line reaches the log), at most 60 s.
      for _ in $(seq 1 120); do
        if grep -qs "finished cancelled=false" "$HOME"/.local/state/Tandrel/Logs/*.log; then break; fi
        sleep 0.5
      done
      sleep 1
      xwd -root -silent | convert xwd:- "png:$TANDREL_SHOT"
      kill "$pid"; wait "$pid" || true'
  echo "$file"
}

shoot Light "$out/main-window-light.png"
shoot Dark "$out/main-window-dark.png"
