#!/usr/bin/env bash
# A cask upgraded from the Homebrew terminal panel leaves Updates at once, in the real program
# under a virtual X server (Xvfb). The library holds Quill 1.8, installed by the Homebrew cask
# "quill", which a fake `brew` (in the throwaway home's ~/.linuxbrew) reports outdated against
# 1.9.2; the cask catalogue comes from a local HTTPS server on 127.0.0.1 under formulae.brew.sh,
# with a throwaway certificate authority the program is told to trust. The script waits for the
# first check run, presses Upgrade All Casks (Ctrl+Alt+Shift+C), confirms the review, waits for
# the upgrade job to end, and saves into the folder given as the first argument (default
# docs/screenshots):
#   homebrew-reconcile-before.png   Quill under Updates, before the upgrade
#   homebrew-reconcile-after.png    three seconds after the job ended: Updates empty, the job's log
#   homebrew-reconcile-up-to-date.png  Up to Date, with Quill at 1.9.2
#   homebrew-reconcile.log          the program's log
# It then checks that the job ended in success and that Quill's row was read again at 1.9.2.
# Nothing leaves the machine and nothing of your own settings or applications is read or changed.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/local-https.sh
root=$(pwd)
. scripts/lib/build-common.sh
out=$(picture_folder "${1:-}")
build_with_progress --target Tandrel tandrel_bundle

work=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
umask 077
# The program runs from a copy of the bundle, so a build meanwhile changes nothing under it.
cp -a build/Tandrel.app "$work/Tandrel.app"
home="$work/home"
library="$work/library"
prefix="$home/.linuxbrew"
mkdir -p "$home/.config/Tandrel" "$home/run" "$library" "$prefix/bin" "$prefix/Caskroom/quill/1.8" \
  "$prefix/fake" "$work/site/api/cask"
chmod 700 "$home/run"

write_quill() {  # version
  mkdir -p "$library/Quill.app/Contents/MacOS"
  printf '#!/bin/sh\n' >"$library/Quill.app/Contents/MacOS/Quill"
  chmod 755 "$library/Quill.app/Contents/MacOS/Quill"
  cat >"$library/Quill.app/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleName</key><string>Quill</string>
<key>CFBundleExecutable</key><string>Quill</string>
<key>CFBundleIdentifier</key><string>org.example.quill</string>
<key>CFBundlePackageType</key><string>APPL</string>
<key>CFBundleShortVersionString</key><string>$1</string>
<key>CFBundleVersion</key><string>$1</string>
</dict></plist>
PLIST
}
write_quill 1.8
mkdir -p "$prefix/Caskroom/quill/.metadata"
printf '{"source":{"version":"1.8"},"time":%s,"uninstall_artifacts":[{"app":["Quill.app"]}]}' "$(date +%s)" \
  >"$prefix/Caskroom/quill/.metadata/INSTALL_RECEIPT.json"
echo 1.8 >"$prefix/fake/installed"

# The fake brew: every invocation logged; the cask's state in fake/installed.
cat >"$prefix/bin/brew" <<BREW
#!/bin/sh
fake='$prefix/fake'
printf '%s\n' "\$*" >>"\$fake/invocations"
installed=\$(cat "\$fake/installed")
cask_json() {
  printf '{"token":"quill","full_token":"quill","name":["Quill"],"desc":"Writing tool","homepage":"https://quill.example.com/",'
  printf '"url":"https://quill.example.com/Quill-1.9.2.zip","version":"1.9.2","installed":"%s","outdated":%s,' "\$installed" "\$1"
  printf '"bundle_short_version":"%s","bundle_version":"%s","auto_updates":false,' "\$installed" "\$installed"
  printf '"artifacts":[{"app":["Quill.app"]}],"sha256":"$(printf '%064d' 0)"}'
}
case "\$*" in
  "--prefix") echo '$prefix'; exit 0 ;;
  "--version") echo "Homebrew 4.4.0"; exit 0 ;;
  update*) echo "Already up-to-date."; exit 0 ;;
  "list --cask"*|"list --casks"*) echo quill; exit 0 ;;
  "list --formula"*|"list --formulae"*|"list --versions"*|"list") exit 0 ;;
  "outdated --formula --verbose"*) exit 0 ;;
  "outdated --formula"*) echo '{"formulae":[],"casks":[]}'; exit 0 ;;
  "outdated --cask --greedy --verbose"*)
    if [ "\$installed" = 1.8 ]; then echo "quill (1.8) != 1.9.2"; fi
    exit 0 ;;
  "outdated"*)
    if [ "\$installed" = 1.8 ]; then
      echo '{"formulae":[],"casks":[{"name":"quill","installed_versions":["1.8"],"current_version":"1.9.2"}]}'
    else
      echo '{"formulae":[],"casks":[]}'
    fi
    exit 0 ;;
  "info --cask --json=v2"*|"info --json=v2 --cask"*)
    if [ "\$installed" = 1.8 ]; then o=true; else o=false; fi
    printf '{"formulae":[],"casks":['; cask_json \$o; printf ']}\n'; exit 0 ;;
  upgrade*)
    echo "==> Upgrading quill"
    echo "1.8 -> 1.9.2"
    echo "==> Installing Cask quill"
    sleep 2
    mkdir -p '$prefix/Caskroom/quill/1.9.2'
    rm -rf '$prefix/Caskroom/quill/1.8'
    printf '{"source":{"version":"1.9.2"},"time":%s,"uninstall_artifacts":[{"app":["Quill.app"]}]}' "\$(date +%s)" \
      >'$prefix/Caskroom/quill/.metadata/INSTALL_RECEIPT.json'
    # As Homebrew does, the new bundle takes the old one's place whole.
    rm -rf '$work/Quill-new.app'
    cp -R '$library/Quill.app' '$work/Quill-new.app'
    sed -i 's/<string>1.8<\/string>/<string>1.9.2<\/string>/g' '$work/Quill-new.app/Contents/Info.plist'
    rm -rf '$library/Quill.app'
    mv '$work/Quill-new.app' '$library/Quill.app'
    echo 1.9.2 >"\$fake/installed"
    echo "🍺  quill was successfully upgraded!"
    exit 0 ;;
esac
echo "Error: Unknown command: \$*" >&2
exit 1
BREW
chmod 755 "$prefix/bin/brew"

# The cask catalogue, over HTTPS under its real name with a throwaway authority.
host=formulae.brew.sh
make_server_certificate "$work" "$host"
cask='{"token":"quill","full_token":"quill","name":["Quill"],"desc":"Writing tool","homepage":"https://quill.example.com/","url":"https://quill.example.com/Quill-1.9.2.zip","version":"1.9.2","sha256":"'$(printf '%064d' 0)'","artifacts":[{"app":["Quill.app"]}],"auto_updates":false}'
printf '[%s]\n' "$cask" >"$work/site/api/cask.json"
printf '%s\n' "$cask" >"$work/site/api/cask/quill.json"
port=$(free_port)
python3 - "$work/site" "$port" "$work/server.pem" "$work/server.key" >/dev/null 2>&1 <<'SERVER' &
import functools, http.server, ssl, sys
folder, port, cert, key = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
SERVER
server=$!

cat >"$home/.config/Tandrel/com.tandrel.pro.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>appearanceMode</key><string>Light</string>
<key>hasCompletedOnboarding</key><true/>
<key>enableHomebrew</key><true/>
<key>enableAppStore</key><false/>
</dict></plist>
PLIST

HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state" \
XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" PATH="$prefix/bin:$PATH" TANDREL_OUT="$out" \
TANDREL_LIBRARY="$library" TANDREL_HTTP_CA_FILE="$work/ca.pem" TANDREL_HTTP_CONNECT_TO="$host:443:127.0.0.1:$port" \
TANDREL_PROGRAM="$work/Tandrel.app/Contents/MacOS/Tandrel" \
  xvfb-run -a -s "-screen 0 1320x820x24" bash -c '
    set -u
    "$TANDREL_PROGRAM" --add-scan-folder "$TANDREL_LIBRARY" &
    pid=$!
    logs="$HOME/.local/state/Tandrel/Logs"
    picture() { xwd -root -silent | convert xwd:- "png:$1"; }
    status=0
    for _ in $(seq 1 240); do
      grep -qs "finished cancelled=false" "$logs"/*.log && break
      sleep 0.5
    done
    sleep 4
    picture "$TANDREL_OUT/homebrew-reconcile-before.png"
    window=$(timeout 30 xdotool search --sync --name "^Tandrel$" | head -1) || status=1
    if [ "$status" = 0 ]; then
      xdotool windowfocus --sync "$window"
      # Upgrade All Casks, then the review: its default button starts the batch.
      eval "$(xdotool getwindowgeometry --shell "$window")"
      # Pressed again until the outdated casks are listed and the batch is prepared; between two
      # tries, the command-line updates are shown (which loads their lists), then the apps again.
      for _ in $(seq 1 20); do
        xdotool windowfocus --sync "$window"
        xdotool key --window "$window" ctrl+alt+shift+c
        sleep 1
        grep -qs "Preparing Homebrew batch" "$logs"/*.log && break
        xdotool mousemove --sync $((X + 90)) $((Y + 122)) click 1
        sleep 2
        xdotool mousemove --sync $((X + 90)) $((Y + 94)) click 1
        sleep 1
        grep -qs "Preparing Homebrew batch" "$logs"/*.log && break
      done
      confirmed=0
      for _ in $(seq 1 60); do
        sleep 0.5
        for other in $(xdotool search --onlyvisible --name ".*" 2>/dev/null); do
          [ "$other" = "$window" ] && continue
          WIDTH=0 HEIGHT=0
          eval "$(xdotool getwindowgeometry --shell "$other" 2>/dev/null)"
          if [ "$WIDTH" -gt 150 ] && [ "$WIDTH" -lt 1000 ] && [ "$HEIGHT" -gt 60 ]; then
            sleep 1
            picture "$TANDREL_OUT/homebrew-reconcile-review.png"
            xdotool windowfocus --sync "$other" 2>/dev/null && xdotool key --window "$other" Return 2>/dev/null
            confirmed=1
            break
          fi
        done
        [ "$confirmed" = 1 ] && break
      done
      for _ in $(seq 1 120); do
        grep -qs "1.9.2" "$HOME/.linuxbrew/fake/installed" && break
        sleep 0.5
      done
      sleep 3
      picture "$TANDREL_OUT/homebrew-reconcile-after.png"
      # Up to Date (Ctrl+3): Quill there, at its new version.
      xdotool windowfocus --sync "$window"
      xdotool key --window "$window" ctrl+3
      sleep 2
      picture "$TANDREL_OUT/homebrew-reconcile-up-to-date.png"
    fi
    cat "$logs"/*.log >"$TANDREL_OUT/homebrew-reconcile.log" 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    exit $status'
cp "$prefix/fake/invocations" "$out/homebrew-reconcile-brew.log" 2>/dev/null || true
fail=0
for picture in before after; do
  [ -s "$out/homebrew-reconcile-$picture.png" ] || { echo "homebrew-reconcile: $picture picture missing" >&2; fail=1; }
done
grep -q "1.9.2" "$prefix/fake/installed" || { echo "homebrew-reconcile: the upgrade job did not run" >&2; fail=1; }
grep -q "action=upgradeCask targets=quill event=finished Finished: success" "$out/homebrew-reconcile.log" ||
  { echo "homebrew-reconcile: the job did not end in success" >&2; fail=1; }
# The row was read again at its new version (an unchanged one would have been suppressed instead).
if grep -q "Version unchanged after update for Quill" "$out/homebrew-reconcile.log"; then
  echo "homebrew-reconcile: Quill was not read again at 1.9.2" >&2; fail=1
fi
[ "$fail" = 0 ] && echo "homebrew-reconcile: the cask upgrade took Quill out of Updates at 1.9.2"
exit $fail
