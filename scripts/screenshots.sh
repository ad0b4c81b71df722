#!/usr/bin/env bash
# Takes screenshots of the main window, light and dark, into the folder given as the argument:
#   main-window-<appearance>.png     a failed check in the detail pane (Ripple, whose feed is missing)
#   release-notes-<appearance>.png   an update whose feed has no release notes (Quartz Clock)
#   empty-library-<appearance>.png   a library without applications
# with <appearance> light and dark. Builds the program first (installing what is missing), then runs
# it under a virtual X server (Xvfb) with a generated library whose update feeds come from a local
# web server on 127.0.0.1, in a throwaway home folder: nothing of the user's own settings or
# applications is read or changed, and nothing leaves the machine. Each picture is taken once the
# window has settled: the first check run has finished and the screen no longer changes.
set -euo pipefail
out=${1:?usage: screenshots.sh <folder>}
cd "$(dirname "$0")/.."
. scripts/lib/local-https.sh
root=$(pwd)
./scripts/install-deps.sh
. scripts/lib/build-common.sh
build_with_progress --target Tandrel
[ -x build/Tandrel ] || { echo "screenshots: the build did not produce build/Tandrel" >&2; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)

work=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
umask 077

# The local feed server, on a free port.
mkdir -p "$work/feeds" "$work/library" "$work/empty-library"
port=$(free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$work/feeds" "$port" >/dev/null 2>&1 &
server=$!

# The generated library: 40 applications in several states (updates, up to date, no feed, a feed
# that is not there, ignored), each with an icon; the feeds are served locally. Prints the ids of
# the ignored applications (the program derives an installation's id from its identifier and path).
ignored=$(python3 - "$work/library" "$work/feeds" "$port" <<'GENERATOR'
import base64, colorsys, hashlib, os, struct, sys, unicodedata, zlib
library, feeds, port = sys.argv[1], sys.argv[2], sys.argv[3]

# name, installed version, newest version in its feed (None: no feed), kind
apps = [
    ("Northwind Notes", "2.3.1", "2.4.0", ""), ("Pixel Forge", "5.0.2", "5.1.3", ""), ("Quill", "1.8", "1.9.2", ""),
    ("Cartograph", "0.9.7", "1.0.0", ""), ("Waveform Studio", "12.0.1", "12.2", ""), ("Beacon", "3.1", "3.2.1", ""),
    ("Orbit Mail", "7.0.4", "7.1.0", ""), ("Tessellate", "1.2.0", "1.3.0", ""), ("Kite Terminal", "0.14.2", "0.15.0", ""),
    ("Café Écrit", "4.0", "4.1", ""), ("lumina", "2.2.2", "2.3", ""), ("Meridian", "9.4", "10.0", ""),
    ("Harbor VPN", "3.2.0", "3.2.0", ""), ("Lumen Reader", "4.1.0", "4.1.0", ""), ("Tally", "7.4", "7.4", ""),
    ("Atlas Maps", "6.0.1", "6.0.1", ""), ("Bramble", "1.0.3", "1.0.3", ""), ("Cobalt IDE", "2024.2", "2024.2", ""),
    ("Driftwood", "3.3", "3.3", ""), ("Ember Player", "8.1.2", "8.1.2", ""), ("Fathom", "0.8.0", "0.8.0", ""),
    ("Glyphsmith", "5.5", "5.5", ""), ("Hollow Knight Save Editor", "1.4", "1.4", ""), ("Inkwell", "2.0.9", "2.0.9", ""),
    ("Juniper", "11.0", "11.0", ""), ("Kaleido", "3.8.1", "3.8.1", ""), ("Larkspur", "1.1", "1.1", ""),
    ("Mosaic Photos", "4.4", "4.4", ""),
    ("Basil", "2.0", None, ""), ("Nimbus Sync", "1.9", None, ""), ("Octave Tuner", "0.3.1", None, ""),
    ("Parcel Tracker", "2.7", None, ""),
    ("Quartz Clock", "1.6.0", "1.7.0", ""), ("Ripple", "4.2", "4.3", "broken"), ("Sable", "0.9", "1.0", "broken"),
    ("Topaz Viewer", "3.0.1", "3.1.0", ""),
    ("Umbra", "2.5", "2.6", "ignored"), ("Vesper", "1.0", "1.0", "ignored"), ("Willow Diary", "6.2", "6.3", "ignored"),
    ("Xylo", "0.5", None, "ignored"),
]
assert len(apps) == 40

def png(edge, rgb1, rgb2, shape):
    rows = []
    r = edge * 0.22
    for y in range(edge):
        row = bytearray([0])
        for x in range(edge):
            # A rounded square with a vertical gradient and a white shape in the middle.
            dx = max(r - x, 0, x - (edge - 1 - r)); dy = max(r - y, 0, y - (edge - 1 - r))
            inside = dx * dx + dy * dy <= r * r
            if not inside:
                row += bytes(4); continue
            t = y / (edge - 1)
            c = [int(a + (b - a) * t) for a, b in zip(rgb1, rgb2)]
            cx, cy = x - edge / 2, y - edge / 2
            if shape == 0: mark = cx * cx + cy * cy <= (edge * 0.24) ** 2
            elif shape == 1: mark = abs(cx) + abs(cy) <= edge * 0.28
            elif shape == 2: mark = abs(cx) <= edge * 0.2 and abs(cy) <= edge * 0.2
            else: mark = abs(cy) <= edge * 0.08 or abs(cx) <= edge * 0.08
            if mark: c = [255, 255, 255]
            row += bytes(c + [255])
        rows.append(bytes(row))
    raw = zlib.compress(b"".join(rows), 9)
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", edge, edge, 8, 6, 0, 0, 0)) + \
        chunk(b"IDAT", raw) + chunk(b"IEND", b"")

def stable_id(identifier, path):
    b = bytearray(hashlib.sha256((identifier + ":" + path).encode()).digest()[:16])
    b[6] = (b[6] & 0x0F) | 0x40; b[8] = (b[8] & 0x3F) | 0x80
    h = b.hex().upper()
    return f"{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:]}"

ignored = []
for i, (name, installed, newest, kind) in enumerate(apps):
    plain = unicodedata.normalize("NFKD", name).encode("ascii", "ignore").decode()
    slug = "".join(ch for ch in plain.lower() if ch.isalnum())
    identifier = "com.example." + slug
    bundle = os.path.join(library, name + ".app")
    contents = os.path.join(bundle, "Contents")
    os.makedirs(os.path.join(contents, "Resources"), exist_ok=True)
    hue = (i * 0.137) % 1.0
    top = [int(v * 255) for v in colorsys.hsv_to_rgb(hue, 0.55, 0.98)]
    bottom = [int(v * 255) for v in colorsys.hsv_to_rgb(hue, 0.85, 0.72)]
    image = png(64, top, bottom, i % 4)
    with open(os.path.join(contents, "Resources", "AppIcon.icns"), "wb") as f:
        f.write(b"icns" + struct.pack(">I", 8 + 8 + len(image)) + b"ic12" + struct.pack(">I", 8 + len(image)) + image)
    feed_key = ""
    if newest:
        feed = slug + ".xml"
        feed_key = f"<key>SUFeedURL</key><string>http://127.0.0.1:{port}/{feed}</string>"
    if newest and kind != "broken":
        notes = "" if name == "Quartz Clock" else \
            "<description><![CDATA[<ul><li>Faster start-up</li><li>Fixes</li></ul>]]></description>"
        with open(os.path.join(feeds, feed), "w") as f:
            f.write(f"""<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
<channel><title>{name}</title>
<item><title>{name} {newest}</title><pubDate>Mon, 07 Dec 2026 10:00:00 +0000</pubDate>
<sparkle:version>{newest}</sparkle:version><sparkle:shortVersionString>{newest}</sparkle:shortVersionString>
{notes}
<enclosure url="https://downloads.example.com/{slug}-{newest}.zip" length="1048576" type="application/octet-stream"/>
</item></channel></rss>
""")
    with open(os.path.join(contents, "Info.plist"), "w") as f:
        f.write(f"""<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleName</key><string>{name}</string>
<key>CFBundleIdentifier</key><string>{identifier}</string>
<key>CFBundleShortVersionString</key><string>{installed}</string>
<key>CFBundleVersion</key><string>{installed}</string>
<key>CFBundleIconFile</key><string>AppIcon</string>
{feed_key}
</dict></plist>
""")
    if kind == "ignored":
        ignored.append(stable_id(identifier, bundle))
print(base64.b64encode(("[" + ",".join('"%s"' % i for i in ignored) + "]").encode()).decode())
GENERATOR
)

shoot() {  # appearance (Light or Dark), library folder, search text (or empty), output file
  local appearance=$1 library=$2 search=$3 file=$4 home="$work/home-$1-$(basename "$4" .png)"
  mkdir -p "$home/.config/Tandrel" "$home/run"
  cat >"$home/.config/Tandrel/com.tandrel.pro.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>appearanceMode</key><string>$appearance</string>
<key>hasCompletedOnboarding</key><true/>
<key>enableHomebrew</key><false/>
<key>enableAppStore</key><false/>
<key>ignoredAppIds</key><data>$ignored</data>
</dict></plist>
PLIST
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state" \
  XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" TANDREL_SHOT="$file" TANDREL_ROOT="$root" \
  TANDREL_SEARCH="$search" TANDREL_LIBRARY="$library" \
    xvfb-run -a -s "-screen 0 1320x820x24" bash -c '
      set -u
      "$TANDREL_ROOT/build/Tandrel" --add-scan-folder "$TANDREL_LIBRARY" &
      pid=$!
      picture() { xwd -root -silent | convert xwd:- "png:$1"; }
      # The state settles once the first scan has ended (and, with applications, the first check
      # run has finished), then the screen stays the same for two seconds: no spinner turns, no
      # icon or release note arrives. The search field is left out (its caret blinks).
      settle() {
        for _ in $(seq 1 240); do
          if grep -qs "finished cancelled=false" "$HOME"/.local/state/Tandrel/Logs/*.log ||
             grep -qs "No Apps Found\|Scan found 0\|apps=0" "$HOME"/.local/state/Tandrel/Logs/*.log; then break; fi
          sleep 0.5
        done
        local previous="" current
        for _ in $(seq 1 60); do
          picture "$HOME/settle.png"
          current=$(convert "$HOME/settle.png" -fill black -draw "rectangle 222,90 540,134" rgb:- | md5sum)
          [ "$current" = "$previous" ] && return 0
          previous=$current
          sleep 2
        done
        echo "screenshots: the window did not settle" >&2
        return 1
      }
      status=0
      settle || status=1
      if [ -n "$TANDREL_SEARCH" ]; then
        # No window manager runs here: the window is given the keyboard focus directly.
        window=$(xdotool search --sync --name "^Tandrel$" | head -1)
        xdotool windowfocus --sync "$window"
        # App Library (Ctrl+6), then Find (Ctrl+F) and the name.
        xdotool key --window "$window" ctrl+6
        sleep 0.5
        xdotool key --window "$window" ctrl+f
        sleep 0.5
        xdotool type --delay 40 "$TANDREL_SEARCH"
        settle || status=1
      fi
      picture "$TANDREL_SHOT"
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      exit $status'
  echo "$file"
}

for appearance in Light Dark; do
  lower=$(echo "$appearance" | tr '[:upper:]' '[:lower:]')
  shoot "$appearance" "$work/library" "Ripple" "$out/main-window-$lower.png"
  shoot "$appearance" "$work/library" "Quartz" "$out/release-notes-$lower.png"
  shoot "$appearance" "$work/empty-library" "" "$out/empty-library-$lower.png"
done
