#!/usr/bin/env bash
# A launch after a check run that was cut short, in the real program under a virtual X server
# (Xvfb): a generated library of 48 applications whose Sparkle feeds come from a local HTTPS
# server on 127.0.0.1 under the name feeds.example.com (a throwaway certificate authority the
# program is told to trust), in a throwaway home folder.
#   1. A first launch checks every application (each feed offers a newer version) and is ended.
#   2. A second launch is quit from its menu while its check run has reached only the first feed.
#   3. A third launch, while no feed answers, is pictured once its saved rows are shown:
#        partial-run-next-launch.png
#      Every application still reads its last known state: all 48 under Updates.
# TANDREL_PROGRAM names another build of the program to run instead of build/Tandrel.
# Nothing leaves the machine and nothing of your own settings or applications is read or changed.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/local-https.sh
. scripts/lib/feed-library.sh
root=$(pwd)
. scripts/lib/build-common.sh
out=$(picture_folder "${1:-}")
program=${TANDREL_PROGRAM:-}
if [ -z "$program" ]; then
  build_with_progress --target Tandrel
  program="$root/build/Tandrel"
fi
[ -x "$program" ] || { echo "partial-run: no program at $program" >&2; exit 1; }

work=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
umask 077
library="$work/library"
mkdir -p "$work/feeds" "$library" "$work/home/.config/Tandrel" "$work/home/run"
port=$(free_port)
host=feeds.example.com
make_server_certificate "$work" "$host"
# Feed N answers after (the number in the file "pace") x N seconds; a pace of "hold" answers none.
echo 0.05 >"$work/pace"
python3 - "$work/feeds" "$port" "$work/server.pem" "$work/server.key" "$work/pace" >/dev/null 2>&1 <<'SERVER' &
import functools, http.server, re, ssl, sys, time
folder, port, cert, key, pace = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        number = re.search(r"(\d+)\.xml$", self.path)
        if number:
            step = open(pace).read().strip()
            if step == "hold":
                time.sleep(3600)
            time.sleep(float(step) * int(number.group(1)))
        super().do_GET()
handler = functools.partial(Handler, directory=folder)
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
SERVER
server=$!

write_feed_library "$work" "$library" "$work/feeds" "$host"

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
XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" TANDREL_OUT="$out" TANDREL_LIBRARY="$library" \
TANDREL_HTTP_CA_FILE="$work/ca.pem" TANDREL_HTTP_CONNECT_TO="$host:443:127.0.0.1:$port" TANDREL_PROGRAM="$program" \
TANDREL_PACE="$work/pace" \
  xvfb-run -a -s "-screen 0 1320x820x24" bash -c '
    set -u
    logs="$HOME/.local/state/Tandrel/Logs"
    picture() { xwd -root -silent | convert xwd:- "png:$1"; }
    fail() { echo "partial-run: $1" >&2; kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; exit 1; }
    # How many runs have logged this line so far, over every launch'"'"'s log file.
    count() { cat "$logs"/*.log 2>/dev/null | grep -c "$1"; }
    waitFor() {
      for _ in $(seq 1 240); do [ "$(count "$1")" -ge "$2" ] && return 0; sleep 0.25; done
      return 1
    }
    launch() { "$TANDREL_PROGRAM" --add-scan-folder "$TANDREL_LIBRARY" & pid=$!; }
    end() { kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; sleep 1; }

    # 1. Every application checked.
    launch
    waitFor "finished cancelled=false" 1 || fail "the first check run did not finish"
    end
    # 2. A run cut short: the feeds now answer one every 2 s, and the launch is quit from its
    #    menu (Ctrl+Q) after the first has answered.
    echo 2 >"$TANDREL_PACE"
    launch
    waitFor "started reason=" 2 || fail "the second launch started no check run"
    sleep 3
    window=$(xdotool search --sync --onlyvisible --name "^Tandrel" | head -n 1)
    xdotool windowfocus --sync "$window" key ctrl+q
    for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.25; done
    kill -0 "$pid" 2>/dev/null && fail "the second launch did not quit from its menu"
    wait "$pid" 2>/dev/null || true
    # 3. No feed answers; the saved rows are all there is to show.
    echo hold >"$TANDREL_PACE"
    launch
    waitFor "started reason=" 3 || fail "the third launch started no check run"
    sleep 3
    picture "$TANDREL_OUT/partial-run-next-launch.png"
    end
    exit 0'
ls "$out"/partial-run-next-launch.png
