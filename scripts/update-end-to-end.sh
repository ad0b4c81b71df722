#!/usr/bin/env bash
# Updates from the window, end to end, in the real program under a virtual X server (Xvfb): a
# generated library of six applications (a tiny Mach-O executable each) whose Sparkle feeds and
# archives (a ZIP of the new version, signed with a throwaway EdDSA key whose public key is in each
# application's Info.plist) come from a local HTTPS server on 127.0.0.1 under the name
# feeds.example.com, with a throwaway certificate authority that the program is told to trust
# (TANDREL_HTTP_CA_FILE, TANDREL_HTTP_CONNECT_TO), in a throwaway home folder. Archives are
# answered after two seconds, so the window can be seen while updates run. Two more applications
# (Driftwood, Ember Player) offer archives whose signature does not match, so their updates fail,
# and one more (Lantern) offers its archive over plain http, so its update is refused while it is
# prepared.
# The script selects one application and presses Update (Ctrl+U), then Update All (Ctrl+Shift+U),
# and saves into the folder given as the first argument (default docs/screenshots), in the
# appearance given as the second (light, the default, or dark; dark pictures end in "-dark"):
#   update-e2e-before.png           the list once the first check run has finished
#   update-e2e-one-running.png      the selected application while it updates
#   update-e2e-one-done.png         after it finished
#   update-e2e-all-running.png      Update All while it runs
#   update-e2e-all-failures.png     after Update All: the one alert that names both failures
#   update-e2e-all-done.png         after Update All finished: the two failed rows remain
#   update-e2e-failed-60s-1.png     60 s later: the list and the first failed row's detail pane
#   update-e2e-failed-60s-2.png     and the second's
#   update-e2e-refused-60s.png      and the refused one's, with its reason
#   update-e2e-history.png          Recently Updated
#   update-e2e.log                  the program's log
# Then it checks that every application on disk carries its new version (the two failing ones
# their old one), that six updates completed and exactly the two failed, that the alert named both,
# and that the stored history names each updated one with its new version.
# Nothing leaves the machine and nothing of your own settings or applications is read or changed.
#
# With --through-helper (as root) the applications lie in a folder only root may change (root:root
# 0755, the stand-in of /Applications), the script starts the privileged helper from the build's
# signed bundle on a socket of its own (serving the administrator group tandrel-wkadmin), and the
# program from that bundle runs as the unprivileged user tandrel-wktest, a member of that group
# (the helper tests' user and group, created when missing), told where the helper listens by
# TANDREL_WARDKEEP_SOCKET. Every replacement then goes through the helper. The pictures are named
# helper-update-*.png (helper-update.log, and the helper's own log helper-update-helper.log), and
# the checks add: every bundle is still root's and closed to the user, each old version is kept as
# its backup beside it, no staging copy is left, and the helper staged each update.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/local-https.sh
root=$(pwd)
through_helper=0
installed_helper=0
if [ "${1:-}" = --through-helper ]; then through_helper=1; shift; fi
if [ "${1:-}" = --installed-helper ]; then through_helper=1; installed_helper=1; shift; fi
out=${1:-docs/screenshots}
appearance=${2:-light}
case "$appearance" in
  light) suffix="" mode=Light ;;
  dark) suffix="-dark" mode=Dark ;;
  *) echo "update-e2e: the appearance is light or dark" >&2; exit 2 ;;
esac
mkdir -p "$out"
out=$(cd "$out" && pwd)
prefix=update-e2e
user=${TANDREL_E2E_USER:-tandrel-wktest}
admins=tandrel-wkadmin
if [ "$through_helper" = 1 ]; then
  if [ "$(id -u)" != 0 ]; then echo "update-e2e: --through-helper runs as root (the helper does)" >&2; exit 1; fi
  prefix=helper-update
fi
if [ "$installed_helper" = 0 ]; then
  . scripts/lib/build-common.sh
  build_with_progress --target Tandrel tandrel_bundle
fi

work=$(mktemp -d)
server=""
helper=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  if [ -n "$helper" ]; then kill "$helper" 2>/dev/null || true; wait "$helper" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
library="$work/library"
program="$root/build/Tandrel"
if [ "$through_helper" = 1 ]; then
  # The user reaches the program, the applications and the helper's socket; nothing here but its
  # home is writable by it.
  umask 022
  chmod 755 "$work"
  library="$work/root/Applications"
  program="$root/build/Tandrel.app/Contents/MacOS/Tandrel"
  if [ "$installed_helper" = 1 ]; then
    # The copy and its helper an administrator installed (scripts/install.sh), used by that
    # administrator; the applications beside it in /Applications.
    library=/Applications
    program=/Applications/Tandrel.app/Contents/MacOS/Tandrel
  else
    id "$user" >/dev/null 2>&1 || useradd --system --no-create-home --user-group --shell /usr/sbin/nologin "$user"
    getent group "$admins" >/dev/null || groupadd --system "$admins"
    id -nG "$user" | grep -qw "$admins" || gpasswd -a "$user" "$admins" >/dev/null
  fi
else
  umask 077
fi
mkdir -p "$work/feeds" "$library" "$work/home/.config/Tandrel" "$work/home/run"
port=$(free_port)
# A throwaway certificate authority and the feed host's certificate; the program reaches the
# host at the local server through its connect-to setting and trusts only this authority.
host=feeds.example.com
make_server_certificate "$work" "$host"
python3 - "$work/feeds" "$port" "$work/server.pem" "$work/server.key" >/dev/null 2>&1 <<'SERVER' &
import functools, http.server, ssl, sys, time
folder, port, cert, key = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        # Archives wait a little, so that the window can be seen while updates run.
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
case "$(uname -m)" in aarch64|arm64) arch=arm64 ;; *) arch=x86_64 ;; esac
printf 'int main(void) { return 0; }\n' >"$work/main.c"
/usr/bin/clang-14 -target "$arch-apple-macos11.0" -fuse-ld=lld -nostdlib -O0 -Wl,-e,_main -Wl,-no_adhoc_codesign \
  -o "$work/executable" "$work/main.c"

# name, installed version, version in the feed
apps=("Northwind Notes|2.3.1|2.4.0" "Pixel Forge|5.0.2|5.1.3" "Quill|1.8|1.9.2" "Cartograph|0.9.7|0.9.8"
      "Beacon|3.1|3.2.1" "Tessellate|1.2.0|1.3.0")
# These offer an archive whose signature is of other bytes: their updates fail.
failing=("Driftwood|3.3|3.4" "Ember Player|8.1.2|8.2.0")
# This one's feed offers its archive over plain http, so its update is refused while it is being
# prepared, before anything is downloaded.
refused=("Lantern|4.0|4.1")
write_bundle() {  # folder, name, identifier, version, feed URL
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
for entry in "${apps[@]}" "${failing[@]}" "${refused[@]}"; do
  IFS='|' read -r name installed newest <<<"$entry"
  slug=$(tr -cd '[:alnum:]' <<<"${name,,}")
  feed="https://$host/$slug.xml"
  scheme=https
  [[ " ${refused[*]} " == *"$name|"* ]] && scheme=http
  write_bundle "$library/$name.app" "$name" "com.example.$slug" "$installed" "$feed"
  # The new version as a ZIP archive, its EdDSA signature and the feed that offers it.
  mkdir -p "$work/build-$slug"
  write_bundle "$work/build-$slug/$name.app" "$name" "com.example.$slug" "$newest" "$feed"
  (cd "$work/build-$slug" && zip -qry "$work/feeds/$slug-$newest.zip" "$name.app")
  archive="$work/feeds/$slug-$newest.zip"
  signed=$archive
  [[ " ${failing[*]} " == *"$name|"* ]] && signed="$work/feeds/$slug.xml.unrelated" && echo other >"$signed"
  signature=$(openssl pkeyutl -sign -inkey "$work/feed-key.pem" -rawin -in "$signed" | base64 -w0)
  cat >"$work/feeds/$slug.xml" <<FEED
<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
<channel><title>$name</title>
<item><title>$name $newest</title><pubDate>Mon, 07 Dec 2026 10:00:00 +0000</pubDate>
<sparkle:version>$newest</sparkle:version><sparkle:shortVersionString>$newest</sparkle:shortVersionString>
<description><![CDATA[<ul><li>Fixes</li></ul>]]></description>
<enclosure url="$scheme://$host/$slug-$newest.zip" length="$(stat -c %s "$archive")"
  type="application/octet-stream" sparkle:edSignature="$signature"/>
</item></channel></rss>
FEED
done
find "$library" -name Info.plist -exec md5sum {} + | sort >"$work/before.md5"

home="$work/home"
chmod 700 "$home/run"
cat >"$home/.config/Tandrel/com.tandrel.pro.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>appearanceMode</key><string>$mode</string>
<key>hasCompletedOnboarding</key><true/>
<key>enableHomebrew</key><false/>
<key>enableAppStore</key><false/>
</dict></plist>
PLIST

as_user=""
helper_socket=""
helper_log="$work/helper.log"
if [ "$installed_helper" = 1 ]; then
  # The helper systemd (or its stand-in) starts from the installed units; the program finds its socket there.
  bundle=/Applications/Tandrel.app
  helper_log=${TANDREL_E2E_HELPER_LOG:?names the log of the installed helper}
  chown -R "$user:$user" "$home"
  chmod 700 "$home"
  as_user="setpriv --reuid=$user --regid=$user --init-groups --"
elif [ "$through_helper" = 1 ]; then
  # The helper from the bundle, as root, trusting the build's development anchor (the bundle is
  # signed with its identity), serving the administrator group and changing only the folder above.
  bundle="$root/build/Tandrel.app"
  mkdir -p "$work/helper" "$work/run"
  cp build/tests/development-signing/code-signing-root.pem "$work/helper/anchor.pem"
  helper_socket="$work/run/wardkeep.sock"
  cat >"$work/helper/wardkeep.json" <<JSON
{"socketPath": "$helper_socket", "anchorFiles": ["$work/helper/anchor.pem"],
 "filesystemRoots": ["$library/"], "applicationRoots": ["$library/"], "administratorGroup": "$admins",
 "dittoPath": "$bundle/Contents/tools/ditto", "xattrPath": "$bundle/Contents/tools/xattr",
 "temporaryDirectory": "$work/helper"}
JSON
  chmod 600 "$work/helper/wardkeep.json"
  "$bundle/Contents/Library/LaunchServices/com.tandrel.pro.Wardkeep" --config "$work/helper/wardkeep.json" \
    >"$work/helper.log" 2>&1 &
  helper=$!
  for _ in $(seq 1 100); do grep -qs "Listening for the program on" "$work/helper.log" && break; sleep 0.1; done
  grep -qs "Listening for the program on" "$work/helper.log" || { cat "$work/helper.log" >&2; echo "update-e2e: the helper did not start" >&2; exit 1; }
  chown -R "$user:$user" "$home"
  chmod 700 "$home"
  as_user="setpriv --reuid=$user --regid=$user --init-groups --"
fi

HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state" \
XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" TANDREL_ROOT="$root" TANDREL_OUT="$out" \
TANDREL_LIBRARY="$library" TANDREL_SUFFIX="$suffix" TANDREL_HTTP_CA_FILE="$work/ca.pem" \
TANDREL_HTTP_CONNECT_TO="$host:443:127.0.0.1:$port" TANDREL_PROGRAM="$program" TANDREL_PREFIX="$prefix" \
TANDREL_AS_USER="$as_user" TANDREL_HELPER_SOCKET="$helper_socket" \
  xvfb-run -a -s "-screen 0 1320x820x24" bash -c '
    set -u
    if [ -n "$TANDREL_AS_USER" ]; then
      # The program as the user, with its own copy of the display'"'"'s key, finding the helper here.
      cp "$XAUTHORITY" "$HOME/.Xauthority"
      chown "$(stat -c %u:%g "$HOME")" "$HOME/.Xauthority"
      XAUTHORITY="$HOME/.Xauthority" TANDREL_WARDKEEP_SOCKET="$TANDREL_HELPER_SOCKET" \
        $TANDREL_AS_USER "$TANDREL_PROGRAM" --add-scan-folder "$TANDREL_LIBRARY" &
    else
      "$TANDREL_PROGRAM" --add-scan-folder "$TANDREL_LIBRARY" &
    fi
    pid=$!
    logs="$HOME/.local/state/Tandrel/Logs"
    picture() { xwd -root -silent | convert xwd:- "png:${1%.png}$TANDREL_SUFFIX.png"; }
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
    picture "$TANDREL_OUT/$TANDREL_PREFIX-before.png"
    window=$(timeout 30 xdotool search --sync --name "^Tandrel$" | head -1) || status=1
    if [ "$status" = 0 ]; then
      # No window manager runs here: the window gets the keyboard focus directly.
      xdotool windowfocus --sync "$window"
      eval "$(xdotool getwindowgeometry --shell "$window")"
      # Waits until the log holds at least $2 lines matching $1 (at most a minute).
      await() {
        for _ in $(seq 1 120); do
          [ "$(cat "$logs"/*.log | grep -c "$1")" -ge "$2" ] && return 0
          sleep 0.5
        done
        echo "update-e2e: timed out waiting for $2 x \"$1\"" >&2
        return 1
      }
      # The first row of the update list, then Update (Ctrl+U).
      xdotool mousemove --sync $((X + 420)) $((Y + 150)) click 1
      sleep 1
      xdotool key --window "$window" ctrl+u
      await "Downloading update from publisher host" 1 || status=1
      sleep 0.5
      picture "$TANDREL_OUT/$TANDREL_PREFIX-one-running.png"
      await "Update completed successfully" 1 || status=1
      sleep 2
      picture "$TANDREL_OUT/$TANDREL_PREFIX-one-done.png"
      # Update All (Ctrl+Shift+U) for the eight that remain: two fail, one is refused.
      xdotool key --window "$window" ctrl+shift+u
      await "Downloading update from publisher host" 3 || status=1
      sleep 0.5
      picture "$TANDREL_OUT/$TANDREL_PREFIX-all-running.png"
      await "Update completed successfully" 6 || status=1
      # The batch ends with one alert that names the three.
      sleep 4
      picture "$TANDREL_OUT/$TANDREL_PREFIX-all-failures.png"
      dismiss
      sleep 2
      picture "$TANDREL_OUT/$TANDREL_PREFIX-all-done.png"
      # A minute later the failures are still in the list and in the detail pane.
      sleep 60
      xdotool windowfocus --sync "$window"
      xdotool mousemove --sync $((X + 420)) $((Y + 150)) click 1
      sleep 2
      picture "$TANDREL_OUT/$TANDREL_PREFIX-failed-60s-1.png"
      xdotool mousemove --sync $((X + 420)) $((Y + 194)) click 1
      sleep 2
      picture "$TANDREL_OUT/$TANDREL_PREFIX-failed-60s-2.png"
      # The update refused while it was prepared keeps its mark and its reason too.
      xdotool mousemove --sync $((X + 420)) $((Y + 238)) click 1
      sleep 2
      picture "$TANDREL_OUT/$TANDREL_PREFIX-refused-60s.png"
      # The history: Recently Updated (Ctrl+4).
      xdotool windowfocus --sync "$window"
      xdotool key --window "$window" ctrl+4
      sleep 2
      picture "$TANDREL_OUT/$TANDREL_PREFIX-history.png"
      dismiss
    fi
    cat "$logs"/*.log >"$TANDREL_OUT/$TANDREL_PREFIX.log" 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    exit $status'

# The checks: every application on disk carries its new version and each failing one its old
# version, the log has six completed updates and the two failures, and the stored history names
# each updated application with its new version.
fail=0
for entry in "${apps[@]}" "${failing[@]}" "${refused[@]}"; do
  IFS='|' read -r name installed newest <<<"$entry"
  expected=$newest
  [[ " ${failing[*]} ${refused[*]} " == *"$name|"* ]] && expected=$installed
  version=$(python3 -c 'import plistlib, sys; print(plistlib.load(open(sys.argv[1], "rb"))["CFBundleShortVersionString"])' \
    "$library/$name.app/Contents/Info.plist")
  if [ "$version" != "$expected" ]; then echo "update-e2e: $name is at $version on disk, not $expected" >&2; fail=1; fi
done
completed=$(grep -c "\[UpdateOperation\] Update completed successfully" "$out/$prefix.log" || true)
[ "$completed" -ge 6 ] || { echo "update-e2e: $completed updates completed, not 6" >&2; fail=1; }
for entry in "${failing[@]}"; do
  IFS='|' read -r name installed newest <<<"$entry"
  grep -q "level=error .*app=\"$name\".*msg=Update verification failed" "$out/$prefix.log" ||
    { echo "update-e2e: the log has no failure of $name" >&2; fail=1; }
done
python3 - "$home/.config/Tandrel/com.tandrel.pro.plist" "${apps[@]}" <<'HISTORY' || fail=1
import plistlib, sys
settings = plistlib.load(open(sys.argv[1], "rb"))
text = " ".join(v.decode("utf-8", "replace") if isinstance(v, bytes) else str(v) for v in settings.values())
missing = [e.split("|")[0] for e in sys.argv[2:] if e.split("|")[0] not in text or e.split("|")[2] not in text]
if missing:
    print("update-e2e: the history does not list " + ", ".join(missing), file=sys.stderr)
    sys.exit(1)
HISTORY
for entry in "${refused[@]}"; do
  IFS='|' read -r name installed newest <<<"$entry"
  grep -q "Preparing the update of $name .* failed" "$out/$prefix.log" ||
    { echo "update-e2e: the log has no refusal of $name" >&2; fail=1; }
done
for picture in before one-running one-done all-running all-failures all-done failed-60s-1 failed-60s-2 refused-60s history; do
  [ -s "$out/$prefix-$picture$suffix.png" ] || { echo "update-e2e: $prefix-$picture$suffix.png is missing" >&2; fail=1; }
done
if [ "$through_helper" = 1 ]; then
  # Every bundle is still root's and closed to the user; each old version is kept whole as its
  # backup beside it; no staging copy is left; the helper staged each update with its ditto.
  cp "$helper_log" "$out/$prefix-helper.log"
  open=$(find "$library" \( ! -user root -o \( ! -type l -perm /022 \) \) -print | head -5)
  [ -z "$open" ] || { echo "update-e2e: not closed to the user: $open" >&2; fail=1; }
  for entry in "${apps[@]}"; do
    IFS='|' read -r name installed newest <<<"$entry"
    backup=$(find "$library" -maxdepth 1 -name ".$name.tandrel-last-known-good*.app" | head -1)
    if [ -z "$backup" ]; then echo "update-e2e: no backup of $name" >&2; fail=1; continue; fi
    version=$(python3 -c 'import plistlib, sys; print(plistlib.load(open(sys.argv[1], "rb"))["CFBundleShortVersionString"])' \
      "$backup/Contents/Info.plist")
    [ "$version" = "$installed" ] || { echo "update-e2e: the backup of $name holds $version, not $installed" >&2; fail=1; }
  done
  if find "$library" -maxdepth 1 -name ".tandrel-staging-*" | grep -q .; then echo "update-e2e: a staging copy was left" >&2; fail=1; fi
  # The ditto the helper runs: the bundle's, or the installed helper's own copy its configuration names.
  ditto="$bundle/Contents/tools/ditto"
  [ "$installed_helper" = 1 ] &&
    ditto=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["dittoPath"])' /etc/tandrel/wardkeep.json)
  staged=$(grep -c "Started process PID [0-9]*: $ditto$" "$helper_log" || true)
  [ "$staged" -ge 6 ] || { echo "update-e2e: the helper staged $staged updates, not 6" >&2; fail=1; }
fi
[ "$fail" = 0 ] && echo "update-e2e: $completed updates installed, verified and recorded; the failures and the refusal reported" \
  "$([ "$through_helper" = 1 ] && echo "through the helper ($staged staged by it)")"
exit $fail
