#!/usr/bin/env bash
# The privileged helper installed, repaired and seen from the real program under a virtual X
# server (Xvfb), as root in a private mount namespace, so that nothing of this machine changes:
# /etc and /run are overlays on throwaway folders, and /usr/bin holds a fake `pkexec` (it records
# its call and runs the bundle's installer as an approving administrator would get it run) and a
# fake `systemctl` (it records its calls, keeps the enabled state as systemd's links, and starts
# the helper from the installed unit's ExecStart line with socket activation through
# systemd-socket-activate). The program runs from an installed copy, ~/Applications/Tandrel.app,
# re-signed with the build's development identity whose anchor it and the helper trust.
#
# Pictures into the folder given as the argument (default docs/screenshots):
#   helper-onboarding-before.png   onboarding's Optional Setup page, helper not installed
#   helper-onboarding-installed.png  the same page after Install
#   helper-advanced-installed.png  Settings > Advanced with the helper installed
#   helper-advanced-repaired.png   Settings > Advanced after the unit files were removed and Repair
# Fails when a step does not give what it should (units, status, the helper's answer).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/build-common.sh
out=$(picture_folder "${1:-}")
if [ "$(id -u)" != 0 ]; then echo "helper-screenshots: run as root (a private mount namespace)" >&2; exit 1; fi
build_with_progress --target tandrel_bundle development_codesign
work=$(mktemp -d)
# The helper the fake systemctl started ends with the script.
trap '[ -f "$work/helper.pid" ] && kill "$(cat "$work/helper.pid")" 2>/dev/null; rm -rf "$work"' EXIT
export TANDREL_WORK="$work" TANDREL_ROOT="$PWD" TANDREL_OUT="$out"
home="$work/home"
bundle="$home/Applications/Tandrel.app"
mkdir -p "$home/Applications" "$home/.config" "$home/run" "$work/fake" "$work/etc-upper" "$work/etc-work" \
  "$work/run-upper" "$work/run-work"
chmod 700 "$home/run"
cp -a build/Tandrel.app "$bundle"
cp build/tests/development-signing/code-signing-root.pem "$bundle/Contents/Resources/CodeSigning/AppleRoots/development-root.pem"
build/tests/development_codesign sign "$bundle" build/tests/development-signing com.tandrel.pro
chown -R root:root "$bundle"
chmod -R go-w "$bundle"

# The installer gives systemctl a clean environment: the fakes name the work folder themselves.
cat > "$work/fake/pkexec" <<'FAKE'
#!/bin/sh
echo "$*" >> "@WORK@/pkexec.calls"
exec "$@"
FAKE
cat > "$work/fake/systemctl" <<'FAKE'
#!/bin/sh
TANDREL_WORK="@WORK@"
echo "$*" >> "$TANDREL_WORK/systemctl.calls"
units=/etc/systemd/system
wants=$units/sockets.target.wants
stop_helper() { [ -f "$TANDREL_WORK/helper.pid" ] && kill "$(cat "$TANDREL_WORK/helper.pid")" 2>/dev/null; rm -f "$TANDREL_WORK/helper.pid"; }
case "$1" in
  daemon-reload) exit 0 ;;
  stop) stop_helper ;;
  enable)
    mkdir -p "$wants" && ln -sf "$units/$3" "$wants/$3"
    command=$(sed -n 's/^ExecStart=//p' "$units/com.tandrel.pro.Wardkeep.service")
    socket=$(sed -n 's/^ListenStream=//p' "$units/com.tandrel.pro.Wardkeep.socket")
    stop_helper; mkdir -p "$(dirname "$socket")"; rm -f "$socket"
    /usr/bin/systemd-socket-activate -l "$socket" $command >>"$TANDREL_WORK/helper.log" 2>&1 &
    echo $! > "$TANDREL_WORK/helper.pid"
    for i in $(seq 100); do [ -S "$socket" ] && break; sleep 0.05; done
    chmod 666 "$socket" ;;
  disable) rm -f "$wants/$3"; stop_helper ;;
  is-enabled) if [ -L "$wants/$2" ]; then echo enabled; elif [ -e "$units/$2" ]; then echo disabled; exit 1; else exit 1; fi ;;
  is-active) if [ -L "$wants/$2" ]; then echo active; else echo inactive; exit 3; fi ;;
  *) exit 2 ;;
esac
FAKE
sed -i "s|@WORK@|$work|g" "$work/fake/pkexec" "$work/fake/systemctl"
chmod 755 "$work/fake/pkexec" "$work/fake/systemctl"

unshare -m bash -c '
  set -euo pipefail
  work=$TANDREL_WORK
  mount --make-rprivate /
  mount -t overlay overlay -o "lowerdir=$work/fake:/usr/bin" /usr/bin
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/etc-upper,workdir=$work/etc-work" /etc
  mount -t overlay overlay -o "lowerdir=/run,upperdir=$work/run-upper,workdir=$work/run-work" /run
  mkdir -p /run/systemd/system /etc/systemd/system /etc/tandrel
  rm -f /etc/systemd/system/com.tandrel.pro.Wardkeep.*
  # The administrator'"'"'s configuration: the development anchor besides the shipped ones.
  cp "$TANDREL_ROOT/build/tests/development-signing/code-signing-root.pem" /etc/tandrel/development-root.pem
  chmod 644 /etc/tandrel/development-root.pem
  bundle="$work/home/Applications/Tandrel.app"
  printf "{\"anchorFiles\":[\"/etc/tandrel/development-root.pem\"],\"dittoPath\":\"%s\",\"xattrPath\":\"%s\"}\n" \
    "$bundle/Contents/tools/ditto" "$bundle/Contents/tools/xattr" > /etc/tandrel/wardkeep.json
  chmod 644 /etc/tandrel/wardkeep.json
  home="$work/home"
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state" \
  XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" \
    xvfb-run -a -s "-screen 0 1320x820x24" bash "$TANDREL_ROOT/scripts/helper-screenshots-steps.sh"
'
