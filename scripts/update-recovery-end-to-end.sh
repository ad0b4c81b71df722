#!/usr/bin/env bash
# Two updates that do not end as planned, in the real program under a virtual X server (Xvfb), with
# local HTTPS feeds in a throwaway home folder (nothing leaves the machine and nothing of your own
# settings or applications is read or changed):
#
# - Meridian 4.0, whose feed announces 4.1 but whose archive holds 4.0.5: Update is refused before
#   anything changes, and a second Update is refused the same way;
# - Lantern 2.0, updated to 2.1, whose program is killed with SIGKILL inside the install, after
#   the new version was moved into place and before the update was committed (the program's xattr
#   tool is, for this run, a stand-in that waits there once), then started again: start-up
#   recovery finishes the update, says so, and writes it to the history.
#
# Pictures go to the folder given as the argument (default docs/screenshots):
#   update-mismatch-refused.png     the refusal of the first Update of Meridian
#   update-mismatch-second-try.png  the refusal of the second
#   recovery-notice.png             the notice after the restart
#   recovery-history.png            Recently Updated after the restart
#   update-recovery-e2e.log         the program's log (both runs)
# Then it checks that Meridian's bundle is byte for byte what it was, with no backup or recovery
# record left of it, that Lantern is 2.1 on disk, and that the history names Lantern 2.1.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/local-https.sh
root=$(pwd)
. scripts/lib/build-common.sh
out=$(picture_folder "${1:-}")
build_with_progress --target Tandrel

work=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  if [ -s "$work/xattr-waiting" ]; then kill "$(cat "$work/xattr-waiting")" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
umask 077
# A throwaway certificate authority, a local HTTPS server on 127.0.0.1 that answers as
# feeds.example.com, a throwaway EdDSA feed key, a tiny Mach-O executable, and application bundles
# with their Sparkle feeds and archives (as scripts/update-end-to-end.sh makes them).
host=feeds.example.com

# start_feed_server: serves $work/feeds; archives are answered after two seconds, so the window
# can be seen while updates run.
start_feed_server() {
  mkdir -p "$work/feeds"
  port=$(free_port)
  # The program reaches the host at the local server through its connect-to setting and trusts
  # only this authority.
  make_server_certificate "$work" "$host"
  python3 - "$work/feeds" "$port" "$work/server.pem" "$work/server.key" >/dev/null 2>&1 <<'SERVER' &
import functools, http.server, ssl, sys, time
folder, port, cert, key = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path.endswith(".zip"): time.sleep(2)
        super().do_GET()
handler = functools.partial(Handler, directory=folder)
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
SERVER
  server=$!

  # The throwaway signing key of the feeds; its raw 32-byte public key goes into SUPublicEDKey.
  public_key=$(make_feed_key "$work")

  # The applications' executable: a tiny Mach-O program for this machine's architecture (the
  # install path reads its architecture and minimum macOS, as it does on a Mac).
  local arch
  case "$(uname -m)" in aarch64|arm64) arch=arm64 ;; *) arch=x86_64 ;; esac
  printf 'int main(void) { return 0; }\n' >"$work/main.c"
  /usr/bin/clang-14 -target "$arch-apple-macos11.0" -fuse-ld=lld -nostdlib -O0 -Wl,-e,_main -Wl,-no_adhoc_codesign \
    -o "$work/executable" "$work/main.c"
}

# write_bundle folder name identifier version feed-URL
write_bundle() {
  mkdir -p "$1/Contents/MacOS" "$1/Contents/Resources"
  cp "$work/executable" "$1/Contents/MacOS/$2"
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

# publish_app library name installed announced [archived]: the installed bundle in the library, and
# a feed announcing `announced` whose signed ZIP archive holds version `archived` (default: the
# announced one).
publish_app() {
  local library=$1 name=$2 installed=$3 newest=$4 archived=${5:-$4}
  local slug feed archive signature
  slug=$(tr -cd '[:alnum:]' <<<"${name,,}")
  feed="https://$host/$slug.xml"
  write_bundle "$library/$name.app" "$name" "com.example.$slug" "$installed" "$feed"
  mkdir -p "$work/build-$slug"
  write_bundle "$work/build-$slug/$name.app" "$name" "com.example.$slug" "$archived" "$feed"
  archive="$work/feeds/$slug-$newest.zip"
  (cd "$work/build-$slug" && zip -qry "$archive" "$name.app")
  signature=$(openssl pkeyutl -sign -inkey "$work/feed-key.pem" -rawin -in "$archive" | base64 -w0)
  cat >"$work/feeds/$slug.xml" <<FEED
<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
<channel><title>$name</title>
<item><title>$name $newest</title><pubDate>Mon, 07 Dec 2026 10:00:00 +0000</pubDate>
<sparkle:version>$newest</sparkle:version><sparkle:shortVersionString>$newest</sparkle:shortVersionString>
<description><![CDATA[<ul><li>Fixes</li></ul>]]></description>
<enclosure url="https://$host/$slug-$newest.zip" length="$(stat -c %s "$archive")"
  type="application/octet-stream" sparkle:edSignature="$signature"/>
</item></channel></rss>
FEED
}

# write_settings home: a throwaway configuration that has finished onboarding, light appearance,
# Homebrew and the App Store off.
write_settings() {
  mkdir -p "$1/.config/Tandrel" "$1/run"
  chmod 700 "$1/run"
  cat >"$1/.config/Tandrel/com.tandrel.pro.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>appearanceMode</key><string>Light</string>
<key>hasCompletedOnboarding</key><true/>
<key>enableHomebrew</key><false/>
<key>enableAppStore</key><false/>
</dict></plist>
PLIST
}

start_feed_server
mkdir -p "$work/library"
publish_app "$work/library" Meridian 4.0 4.1 4.0.5
publish_app "$work/library" Lantern 2.0 2.1
(cd "$work/library/Meridian.app" && find . -type f -exec sha256sum {} + | sort) >"$work/meridian-before.sha256"

# The program as a moved build folder (its resources and tools are found beside it), whose xattr
# waits, the first time it lifts an installed application's quarantine, until it is killed.
mkdir -p "$work/program/tools"
cp "$root/build/Tandrel" "$work/program/Tandrel"
ln -s "$root/build/resources" "$work/program/resources"
for tool in "$root"/build/tools/*; do ln -s "$tool" "$work/program/tools/$(basename "$tool")"; done
rm "$work/program/tools/xattr"
cat >"$work/program/tools/xattr" <<XATTR
#!/bin/sh
if [ "\$1" = "-dr" ] && rm "$work/xattr-wait-once" 2>/dev/null; then
  echo \$\$ >"$work/xattr-waiting"
  exec sleep 600
fi
exec "$root/build/tools/xattr" "\$@"
XATTR
chmod 755 "$work/program/tools/xattr"
touch "$work/xattr-wait-once"

home="$work/home"
write_settings "$home"

HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state" \
XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" TANDREL_OUT="$out" TANDREL_WORK="$work" \
TANDREL_LIBRARY="$work/library" TANDREL_HTTP_CA_FILE="$work/ca.pem" \
TANDREL_HTTP_CONNECT_TO="$host:443:127.0.0.1:$port" \
  xvfb-run -a -s "-screen 0 1320x820x24" bash -c '
    set -u
    logs="$HOME/.local/state/Tandrel/Logs"
    picture() { xwd -root -silent | convert xwd:- "png:$1"; }
    # Waits until the logs hold at least $2 lines matching $1 (at most a minute).
    await() {
      for _ in $(seq 1 120); do
        [ "$(count "$1")" -ge "$2" ] && return 0
        sleep 0.5
      done
      echo "update-recovery-e2e: timed out waiting for $2 x \"$1\"" >&2
      return 1
    }
    # Presses Return in every dialog-sized window over the main one, until none is left.
    dismiss() {
      local found
      for _ in 1 2 3 4 5; do
        found=0
        for other in $(xdotool search --onlyvisible --name ".*" 2>/dev/null); do
          [ "$other" = "$window" ] && continue
          local WIDTH=0 HEIGHT=0 X=0 Y=0 SCREEN=0 WINDOW=0
          eval "$(xdotool getwindowgeometry --shell "$other" 2>/dev/null)"
          if [ "$WIDTH" -gt 150 ] && [ "$WIDTH" -lt 900 ] && [ "$HEIGHT" -gt 60 ]; then
            found=1
            xdotool windowfocus --sync "$other" 2>/dev/null && xdotool key --window "$other" Return 2>/dev/null
            sleep 1
          fi
        done
        [ "$found" = 0 ] && break
      done
      xdotool windowfocus --sync "$window"
    }
    count() { cat "$logs"/*.log 2>/dev/null | grep -c "$1"; }
    # Starts the program and waits for its window and the end of its first check run.
    launch() {
      local runs
      runs=$(count "finished cancelled=false")
      "$TANDREL_WORK/program/Tandrel" --add-scan-folder "$TANDREL_LIBRARY" &
      pid=$!
      await "finished cancelled=false" $((runs + 1)) || return 1
      sleep 3
      window=$(timeout 30 xdotool search --sync --name "^Tandrel$" | head -1) || return 1
      # No window manager runs here: the window gets the keyboard focus directly.
      xdotool windowfocus --sync "$window"
      eval "$(xdotool getwindowgeometry --shell "$window")"
    }
    # Update (Ctrl+U) on the selected row, then waits for one more log line matching $1.
    update_until() {
      local seen
      seen=$(count "$1")
      xdotool key --window "$window" ctrl+u
      await "$1" $((seen + 1))
    }
    status=0
    launch || status=1
    if [ "$status" = 0 ]; then
      # The pinned updates list: Lantern, then Meridian. Meridian, then Update (Ctrl+U), twice.
      xdotool mousemove --sync $((X + 420)) $((Y + 194)) click 1
      sleep 1
      update_until "holds version 4.0.5" || status=1
      sleep 2
      picture "$TANDREL_OUT/update-mismatch-refused.png"
      dismiss
      update_until "holds version 4.0.5" || status=1
      sleep 2
      dismiss
      # The failure in the header of Meridian opens with its reason.
      xdotool mousemove --sync $((X + 1205)) $((Y + 179)) click 1
      sleep 1.5
      picture "$TANDREL_OUT/update-mismatch-second-try.png"
      xdotool key --window "$window" Escape
      sleep 0.5
      dismiss
      # Lantern, then Update; the program is killed where the stand-in xattr waits.
      xdotool mousemove --sync $((X + 420)) $((Y + 150)) click 1
      sleep 1
      xdotool key --window "$window" ctrl+u
      for _ in $(seq 1 120); do [ -s "$TANDREL_WORK/xattr-waiting" ] && break; sleep 0.5; done
      [ -s "$TANDREL_WORK/xattr-waiting" ] || { echo "update-recovery-e2e: the install never reached xattr" >&2; status=1; }
      kill -KILL "$pid"
      wait "$pid" 2>/dev/null
      kill "$(cat "$TANDREL_WORK/xattr-waiting")" 2>/dev/null
      # Where the update stood when it was killed, as its recovery record says.
      cat "$HOME"/.local/share/Tandrel/UpdateTransactions/v1/*.json 2>/dev/null |
        grep -o "\"phase\": *\"[A-Za-z]*\"" | grep -o "[A-Za-z]*\"$" | tr -d "\"" >"$TANDREL_WORK/killed-phase"
      sleep 1
    fi
    if [ "$status" = 0 ]; then
      # The restart: start-up recovery runs before the first check run, and its notice stays.
      launch || status=1
      picture "$TANDREL_OUT/recovery-notice.png"
      dismiss
      # The history: Recently Updated (Ctrl+4).
      xdotool key --window "$window" ctrl+4
      sleep 2
      picture "$TANDREL_OUT/recovery-history.png"
    fi
    cat "$logs"/*.log >"$TANDREL_OUT/update-recovery-e2e.log" 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    exit $status'

# The checks.
fail=0
version() {
  python3 -c 'import plistlib, sys; print(plistlib.load(open(sys.argv[1], "rb"))["CFBundleShortVersionString"])' \
    "$work/library/$1.app/Contents/Info.plist"
}
(cd "$work/library/Meridian.app" && find . -type f -exec sha256sum {} + | sort) >"$work/meridian-after.sha256"
cmp -s "$work/meridian-before.sha256" "$work/meridian-after.sha256" ||
  { echo "update-recovery-e2e: Meridian's bundle changed" >&2; fail=1; }
leftovers=$(find "$work/library" -maxdepth 1 -name '.Meridian*' | wc -l)
[ "$leftovers" -eq 0 ] || { echo "update-recovery-e2e: $leftovers copies of Meridian left beside it" >&2; fail=1; }
refusals=$(grep -c "holds version 4.0.5" "$out/update-recovery-e2e.log" || true)
[ "$refusals" -ge 2 ] || { echo "update-recovery-e2e: $refusals refusals of Meridian, not 2" >&2; fail=1; }
if grep -qs '"targetPath": *"[^"]*Meridian.app"' "$home"/.local/share/Tandrel/UpdateTransactions/v1/*.json; then
  echo "update-recovery-e2e: a recovery record of Meridian is left" >&2; fail=1
fi
killed=$(cat "$work/killed-phase" 2>/dev/null || true)
case "$killed" in
  targetInstalled|postVerificationPending) ;;
  *) echo "update-recovery-e2e: Lantern's update was killed at \"$killed\", not after its swap" >&2; fail=1 ;;
esac
[ "$(version Lantern)" = 2.1 ] || { echo "update-recovery-e2e: Lantern is at $(version Lantern) on disk, not 2.1" >&2; fail=1; }
grep -q "Lantern" "$out/update-recovery-e2e.log" || fail=1
python3 - "$home/.config/Tandrel/com.tandrel.pro.plist" <<'HISTORY' || fail=1
import plistlib, sys
settings = plistlib.load(open(sys.argv[1], "rb"))
text = " ".join(v.decode("utf-8", "replace") if isinstance(v, bytes) else str(v) for v in settings.values())
if "Lantern" not in text or "2.1" not in text:
    print("update-recovery-e2e: the history does not list Lantern 2.1", file=sys.stderr)
    sys.exit(1)
HISTORY
for picture in update-mismatch-refused update-mismatch-second-try recovery-notice recovery-history; do
  [ -s "$out/$picture.png" ] || { echo "update-recovery-e2e: $picture.png is missing" >&2; fail=1; }
done
[ "$fail" = 0 ] && echo "update-recovery-e2e: Meridian refused twice and unchanged; Lantern killed at $killed, finished by recovery at 2.1 and recorded"
exit $fail
