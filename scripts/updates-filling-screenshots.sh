#!/usr/bin/env bash
# The Updates view filling in during a first check run, in the real program under a virtual X
# server (Xvfb): a generated library of 48 applications whose Sparkle feeds come from a local HTTPS
# server on 127.0.0.1 under the name feeds.example.com (a throwaway certificate authority that the
# program is told to trust: TANDREL_HTTP_CA_FILE, TANDREL_HTTP_CONNECT_TO), each feed answered
# after its own delay (0.4 s more for each application, up to about 19 s), in a throwaway home
# folder with no saved run. While the checks go on, six pictures are taken two seconds apart into
# the folder given as the argument (default docs/screenshots):
#   updates-filling-1.png ... updates-filling-6.png
# With --onboarding first, it is the program's first run instead: the onboarding window stands over
# the main window while the checks go on, and one picture is taken six seconds into the run:
#   onboarding-first-check.png
# Nothing leaves the machine and nothing of your own settings or applications is read or changed.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/local-https.sh
. scripts/lib/feed-library.sh
root=$(pwd)
onboarding=0
if [ "${1:-}" = --onboarding ]; then onboarding=1; shift; fi
. scripts/lib/build-common.sh
out=$(picture_folder "${1:-}")
build_with_progress --target Tandrel
[ -x build/Tandrel ] || { echo "updates-filling: the build did not produce build/Tandrel" >&2; exit 1; }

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
# Feed N answers after 0.4 x N seconds (its number is the name's last digits).
python3 - "$work/feeds" "$port" "$work/server.pem" "$work/server.key" >/dev/null 2>&1 <<'SERVER' &
import functools, http.server, re, ssl, sys, time
folder, port, cert, key = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        number = re.search(r"(\d+)\.xml$", self.path)
        if number: time.sleep(0.4 * int(number.group(1)))
        super().do_GET()
handler = functools.partial(Handler, directory=folder)
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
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
$([ "$onboarding" = 1 ] || echo "<key>hasCompletedOnboarding</key><true/>")
<key>enableHomebrew</key><false/>
<key>enableAppStore</key><false/>
</dict></plist>
PLIST

HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state" \
XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" TANDREL_OUT="$out" TANDREL_LIBRARY="$library" \
TANDREL_HTTP_CA_FILE="$work/ca.pem" TANDREL_HTTP_CONNECT_TO="$host:443:127.0.0.1:$port" TANDREL_ROOT="$root" \
TANDREL_ONBOARDING="$onboarding" \
  xvfb-run -a -s "-screen 0 1320x820x24" bash -c '
    set -u
    "$TANDREL_ROOT/build/Tandrel" --add-scan-folder "$TANDREL_LIBRARY" &
    pid=$!
    logs="$HOME/.local/state/Tandrel/Logs"
    picture() { xwd -root -silent | convert xwd:- "png:$1"; }
    status=0
    # The run has started once its first line is in the log.
    for _ in $(seq 1 120); do
      grep -qs "started reason=" "$logs"/*.log && break
      sleep 0.25
    done
    grep -qs "started reason=" "$logs"/*.log || { echo "updates-filling: no check run started" >&2; status=1; }
    if [ "$TANDREL_ONBOARDING" = 1 ]; then
      xdotool search --sync --name "^Welcome to Tandrel$" >/dev/null ||
        { echo "updates-filling: the onboarding window did not appear" >&2; status=1; }
      sleep 6
      picture "$TANDREL_OUT/onboarding-first-check.png"
    else
      for n in 1 2 3 4 5 6; do
        sleep 2
        picture "$TANDREL_OUT/updates-filling-$n.png"
      done
    fi
    if grep -qs "finished cancelled=false" "$logs"/*.log; then
      echo "updates-filling: the run had already finished before the last picture" >&2
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    exit $status'
if [ "$onboarding" = 1 ]; then ls "$out"/onboarding-first-check.png; else ls "$out"/updates-filling-*.png; fi
