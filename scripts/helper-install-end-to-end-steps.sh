#!/usr/bin/env bash
# The steps of scripts/helper-install-end-to-end.sh, run as root inside its temporary root.
set -euo pipefail
src=$TANDREL_SOURCE
out=$TANDREL_OUT
W=/var/tmp/tandrel-e2e
mkdir -p "$W"
chmod 755 "$W"
report="$out/helper-install-end-to-end.log"
: >"$report"
note() { echo "helper-install-e2e: $*" | tee -a "$report"; }
fail() {
  echo "helper-install-e2e: FAILED: $*" | tee -a "$report" >&2
  for log in "$W/systemctl.calls" "$W/pkexec.calls" "$W/helper.log" "$W/program.log" \
             "$(ls -t "${home:-/nonexistent}"/.local/state/Tandrel/Logs/*.log 2>/dev/null | head -1)"; do
    [ -s "$log" ] && { echo "--- the last lines of $log"; tail -15 "$log"; } | tee -a "$report" >&2
  done
  exit 1
}
installer=/usr/libexec/tandrel/com.tandrel.pro.WardkeepInstaller
socket=/run/tandrel/com.tandrel.pro.Wardkeep.sock

# --- 1. The administrator, and the stand-ins of systemd and polkit ------------------------------
group=""
for name in sudo wheel admin; do getent group "$name" >/dev/null && { group=$name; break; }; done
[ -n "$group" ] || { groupadd sudo; group=sudo; }
user=tandrel-admin
id "$user" >/dev/null 2>&1 || useradd --create-home --shell /bin/bash --groups "$group" "$user"
home=$(getent passwd "$user" | cut -d: -f6)
note "administrator $user in group $group; systemd is not PID 1 here: $(cat /proc/1/comm)"

mkdir -p /run/systemd/system
cat >/usr/bin/systemctl <<'FAKE'
#!/bin/sh
# systemctl for this temporary root: records its calls, keeps the enabled state as systemd's
# links, and starts the helper as systemd would from the units (the installer's "start").
W=/var/tmp/tandrel-e2e
echo "$*" >>"$W/systemctl.calls"
units=/etc/systemd/system
wants=$units/sockets.target.wants
stop_helper() {  # ends the helper and waits until it is gone
  if [ -f "$W/helper.pid" ]; then
    pid=$(cat "$W/helper.pid")
    kill "$pid" 2>/dev/null
    for i in $(seq 1200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -f "$W/helper.pid"
}
case "$1" in
  daemon-reload) exit 0 ;;
  stop) stop_helper ;;
  enable)
    # Open to all as systemd's are, whatever the caller's umask (install.sh runs under 077): the
    # program asks is-enabled as the administrator.
    mkdir -p -m 0755 "$wants" && ln -sf "$units/$3" "$wants/$3"
    stop_helper
    helper=$(sed -n 's/^ExecStart=\([^ ]*\) .*/\1/p' "$units/com.tandrel.pro.Wardkeep.service")
    touch "$W/helper.log"
    started=$(grep -c "Listening for the program on" "$W/helper.log")
    setsid "${helper}Installer" start >>"$W/helper.log" 2>&1 </dev/null &
    echo $! >"$W/helper.pid"
    for i in $(seq 1200); do
      [ "$(grep -c "Listening for the program on" "$W/helper.log")" -gt "$started" ] && break; sleep 0.1
    done ;;
  disable) rm -f "$wants/$3"; stop_helper ;;
  is-enabled) if [ -L "$wants/$2" ]; then echo enabled; elif [ -e "$units/$2" ]; then echo disabled; exit 1; else exit 1; fi ;;
  is-active) if [ -L "$wants/$2" ]; then echo active; else echo inactive; exit 3; fi ;;
  *) exit 2 ;;
esac
FAKE
chmod 755 /usr/bin/systemctl

# pkexec: set-uid root, as polkit's is. It records the action it would ask the administrator to
# approve (the one whose exec.path annotation names the program, else the generic one) and runs the
# program as root with PKEXEC_UID and a clean environment, as an approving administrator gets it.
cat >"$W/pkexec.c" <<'C'
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] != '/') return 127;
    char needle[4200], line[4200], uid[32], variable[64];
    snprintf(needle, sizeof needle, "<annotate key=\"org.freedesktop.policykit.exec.path\">%s</annotate>", argv[1]);
    const char* action = "org.freedesktop.policykit.exec";
    FILE* policy = fopen("/usr/share/polkit-1/actions/com.tandrel.pro.WardkeepInstaller.policy", "r");
    while (policy && fgets(line, sizeof line, policy))
        if (strstr(line, needle)) action = "com.tandrel.pro.WardkeepInstaller";
    FILE* calls = fopen("/var/tmp/tandrel-e2e/pkexec.calls", "a");
    if (calls) {
        fprintf(calls, "uid=%d action=%s:", (int)getuid(), action);
        for (int i = 1; i < argc; ++i) fprintf(calls, " %s", argv[i]);
        fprintf(calls, "\n");
        fclose(calls);
    }
    snprintf(uid, sizeof uid, "%d", (int)getuid());
    snprintf(variable, sizeof variable, "PKEXEC_UID=%s", uid);
    char* environment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", variable, NULL};
    if (setgroups(0, NULL) != 0 || setgid(0) != 0 || setuid(0) != 0) return 127;
    execve(argv[1], argv + 1, environment);
    return 127;
}
C
cc -O1 -o /usr/bin/pkexec "$W/pkexec.c"
chown root:root /usr/bin/pkexec
chmod 4755 /usr/bin/pkexec

# --- The program under a virtual X server, as the administrator --------------------------------
# Controls are found by their accessible names (AT-SPI, on a session bus of the administrator's),
# and every step waits for the state it needs (scripts/lib/accessible-ui.py), never for a time.
Xvfb :77 -screen 0 1320x820x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=:77
until xdpyinfo >/dev/null 2>&1; do kill -0 "$xvfb" 2>/dev/null || fail "Xvfb ended"; sleep 0.1; done
program_pid=""
bus_pid=""
cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null
  [ -f "$W/helper.pid" ] && kill "$(cat "$W/helper.pid")" 2>/dev/null
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
  kill "$xvfb" 2>/dev/null
  true
}
trap cleanup EXIT
mkdir -p "$home/.config/Tandrel" "$home/run"
cat >"$home/.config/Tandrel/com.tandrel.pro.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>hasCompletedOnboarding</key><true/>
<key>enableHomebrew</key><false/>
<key>enableAppStore</key><false/>
</dict></plist>
PLIST
# The administrator's login keyring, unlocked as a login session has it: the program keeps a key in
# the secret service, and a keyring made on first use would ask for a password over the window.
mkdir -p "$home/.local/share/keyrings"
printf '[keyring]\ndisplay-name=Login\nctime=0\nmtime=0\nlock-on-idle=false\nlock-after=false\n' \
  >"$home/.local/share/keyrings/login.keyring"
printf login >"$home/.local/share/keyrings/default"
chown -R "$user:$user" "$home"
chmod 700 "$home/run" "$home/.local/share/keyrings"
chmod 600 "$home/.local/share/keyrings/login.keyring" "$home/.local/share/keyrings/default"
# A command as the administrator, in its session. One simple command, so that a program started in
# the background with it keeps the process id $! names.
session=(setpriv --reuid="$user" --regid="$user" --init-groups -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state"
  XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" DISPLAY=:77
  DBUS_SESSION_BUS_ADDRESS="unix:path=$home/run/bus")
as_user() { "${session[@]}" "$@"; }
bus_pid=$(as_user dbus-daemon --session --address="unix:path=$home/run/bus" --fork --print-pid)
# The accessibility bus of that session, started through its launcher, up before anyone uses it.
a11y=$(as_user dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress) ||
  fail "no accessibility bus (at-spi2-core)"
a11y_socket=$(echo "$a11y" | sed -n 's/^ *unix:path=\([^,]*\).*/\1/p')
[ -n "$a11y_socket" ] || fail "the accessibility bus has an address of an unknown kind: $a11y"
for i in $(seq 1200); do [ -S "$a11y_socket" ] && break; sleep 0.1; done
[ -S "$a11y_socket" ] || fail "the accessibility bus never opened $a11y_socket"
ui() { as_user TANDREL_UI_PID="$program_pid" TANDREL_UI_TIMEOUT="${ui_timeout:-90}" TANDREL_UI_CLICK="${ui_click:-0}" /usr/bin/python3 "$src/scripts/lib/accessible-ui.py" "$@"; }
# The settings window is named after its open section: any window of the program but its main one.
settings='(?!Tandrel$).+'
# The picture once the screen has stopped changing: two captures in a row alike.
picture() {
  local previous="" current
  for i in $(seq 50); do
    current=$(xwd -root -silent | md5sum)
    [ "$current" = "$previous" ] && break
    previous=$current
    sleep 0.2
  done
  xwd -root -silent | convert xwd:- "png:$out/$1"
  note "picture $1"
}
# The helper row (the group named after it) once it has settled on a status matching $1 (a Python
# regular expression); the rows beside it have statuses of their own.
row='Privileged Helper'
helper_shows() {
  ui wait-text "$settings" "$1" "$row" || fail "the helper row never showed /$1/: $(ui texts "$settings" "$row" | tr '\n' '|')"
  ui wait-no-text "$settings" '^Checking\.\.\.$' "$row" || fail "the helper row stayed at Checking..."
  note "helper row: $(ui texts "$settings" "$row" | grep -E "$1" | head -1)"
}
start_program() {  # the bundle's program as the administrator, at Settings > Advanced
  "${session[@]}" QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1 "$1/Contents/MacOS/Tandrel" >>"$W/program.log" 2>&1 &
  program_pid=$!
  ui wait-window 'Tandrel' || fail "the main window of $1 did not appear"
  local click
  for click in 0 0 1 1 fail; do
    [ "$click" = fail ] && fail "Settings opened no settings window"
    ui_click=$click ui press 'Tandrel' 'Settings' 'push button' || fail "no Settings button in the main window"
    ui_timeout=30 ui wait-window "$settings" 2>/dev/null && break
  done
  advanced
}
# Advanced, pressed again until its helper row shows: a press the window takes while it is still
# being laid out on a loaded machine can be lost. Its accessible action first, then a click on it.
advanced() {
  for click in 0 0 1 1; do
    ui_click=$click ui press "$settings" 'Advanced' || fail "no Advanced section"
    ui_timeout=30 ui wait-text "$settings" '^Privileged Helper$' 2>/dev/null && return
  done
  fail "the Advanced section shows no helper row: $(ui texts "$settings" | tr '\n' '|')"
}
recheck() {  # About, then Advanced again: the section checks the helper anew
  ui press "$settings" 'About' || fail "no About section"
  ui wait-no-text "$settings" '^Privileged Helper$' || fail "About did not open"
  advanced
}
stop_program() { kill "$program_pid" 2>/dev/null; wait "$program_pid" 2>/dev/null || true; program_pid=""; }
expect_log() { grep -q "$1" "$2" || fail "$3"; }

# --- 2. A development build, run from its build folder ------------------------------------------
start_program "$src/build/Tandrel.app"
helper_shows 'scripts/install\.sh'
picture helper-advanced-development-build.png
stop_program

# --- 3. The administrator installs the self-built copy with the README's one command ------------
(cd "$src" && ./scripts/install.sh) 2>&1 | tee -a "$report" || fail "./scripts/install.sh failed"
[ "$(stat -c %U:%a /Applications/Tandrel.app)" = root:755 ] || fail "/Applications/Tandrel.app is not root's 0755"
[ ! -L /Applications/Tandrel.app ] || fail "/Applications/Tandrel.app is a link"
[ -z "$(find /Applications/Tandrel.app \( ! -user root -o \( ! -type l -perm /022 \) \) -print -quit)" ] || fail "the copy is open to others"
unreadable=$(find /Applications/Tandrel.app ! -type l \( ! -perm -o=r -o \( -type d ! -perm -o=x \) \) -print -quit)
[ -z "$unreadable" ] || fail "the copy is not readable by every user: $unreadable"
for file in /etc/systemd/system/com.tandrel.pro.Wardkeep.socket /etc/systemd/system/com.tandrel.pro.Wardkeep.service \
            /etc/tandrel/wardkeep.json /etc/tandrel/machine-anchor.pem \
            /usr/share/polkit-1/actions/com.tandrel.pro.WardkeepInstaller.policy; do
  [ "$(stat -c %U:%a "$file")" = root:644 ] || fail "$file is not root's 0644"
done
[ "$(stat -c %U:%a /etc/tandrel)" = root:755 ] || fail "/etc/tandrel is not root's 0755"
# Everything that runs as root: in /usr/libexec/tandrel, root's, folders and programs 0755.
for folder in /usr/libexec/tandrel /usr/libexec/tandrel/tools; do
  [ "$(stat -c %U:%G:%a "$folder")" = root:root:755 ] || fail "$folder is not root's 0755"
done
for program in /usr/libexec/tandrel/com.tandrel.pro.Wardkeep /usr/libexec/tandrel/com.tandrel.pro.WardkeepInstaller \
               /usr/libexec/tandrel/tools/platformtools /usr/libexec/tandrel/tools/xattr; do
  [ "$(stat -c %U:%G:%a:%F "$program")" = "root:root:755:regular file" ] || fail "$program is not root's 0755 file"
done
grep -qx 'ExecStart=/usr/libexec/tandrel/com.tandrel.pro.Wardkeep --config /etc/tandrel/wardkeep.json' \
  /etc/systemd/system/com.tandrel.pro.Wardkeep.service || fail "the service unit does not name the root-code helper"
grep -q '>/usr/libexec/tandrel/com.tandrel.pro.WardkeepInstaller</annotate>' \
  /usr/share/polkit-1/actions/com.tandrel.pro.WardkeepInstaller.policy || fail "the polkit action does not name the root-code installer"
# The programs the helper runs (its "...Path" and "...ToolPaths" settings) lie outside /Applications,
# the folder it updates ("applicationRoots").
/usr/bin/python3 - /etc/tandrel/wardkeep.json <<'PY' || fail "the configuration names a program in /Applications"
import json, sys
settings = json.load(open(sys.argv[1]))
programs = [value for key, value in settings.items() if key.endswith("Path") and isinstance(value, str)]
programs += [path for key, value in settings.items() if key.endswith("ToolPaths") for path in value]
sys.exit(1 if any(path.startswith("/Applications") for path in programs) else 0)
PY
grep -q '"developmentAnchorApproval"' /etc/tandrel/wardkeep.json || fail "the configuration does not record the request"
[ "$(stat -c %U:%a /var/lib/tandrel/signing)" = root:700 ] || fail "the signing folder is not root's 0700"
[ "$(stat -c %U:%a /var/lib/tandrel/signing/identity-key.pem)" = root:600 ] || fail "the signing key is not root's 0600"
cmp -s /etc/tandrel/machine-anchor.pem "$src/build/tests/development-signing/code-signing-root.pem" &&
  fail "the helper trusts the build's development anchor"
[ "$(stat -c %U:%G:%a "$socket")" = "root:$group:660" ] || fail "the socket is not root:$group 0660: $(stat -c %U:%G:%a "$socket")"
grep -q "Listening for the program on" "$W/helper.log" || fail "the helper did not start from the unit"
note "installed: $(stat -c '%n %U:%G %a' "$socket")"
{ echo "--- /etc/systemd/system/com.tandrel.pro.Wardkeep.socket"; cat /etc/systemd/system/com.tandrel.pro.Wardkeep.socket
  echo "--- /etc/systemd/system/com.tandrel.pro.Wardkeep.service"; cat /etc/systemd/system/com.tandrel.pro.Wardkeep.service
  echo "--- /usr/share/polkit-1/actions/com.tandrel.pro.WardkeepInstaller.policy"
  cat /usr/share/polkit-1/actions/com.tandrel.pro.WardkeepInstaller.policy
  echo "--- /etc/tandrel/wardkeep.json"; cat /etc/tandrel/wardkeep.json
  echo "--- what runs as root, what it reads, the folders above them, and who owns each"
  find /usr/libexec/tandrel -exec stat -c '%A %U:%G %n' {} + | sort -k3
  stat -c '%A %U:%G %n' / /usr /usr/libexec /etc /etc/tandrel /etc/tandrel/wardkeep.json /etc/tandrel/machine-anchor.pem \
    /etc/systemd /etc/systemd/system /etc/systemd/system/com.tandrel.pro.Wardkeep.socket \
    /etc/systemd/system/com.tandrel.pro.Wardkeep.service /usr/share /usr/share/polkit-1 /usr/share/polkit-1/actions \
    /usr/share/polkit-1/actions/com.tandrel.pro.WardkeepInstaller.policy /var /var/lib /var/lib/tandrel \
    /var/lib/tandrel/signing /var/lib/tandrel/signing/* /run/tandrel "$socket" /usr/sbin/runuser /usr/bin/sudo; } >>"$report"
# The helper goes again; the copy, its configuration, its polkit action and its root code stay.
"$installer" uninstall | tee -a "$report"
[ ! -e /etc/systemd/system/com.tandrel.pro.Wardkeep.service ] || fail "uninstall left the service unit"

# --- 4. The installed copy: not installed, no systemd, no pkexec, then Install ------------------
start_program /Applications/Tandrel.app
helper_shows '^Not installed'
picture helper-advanced-not-installed.png
mv /run/systemd/system /run/systemd/system.away
recheck
helper_shows 'does not run systemd as PID 1'
picture helper-advanced-no-systemd.png
mv /run/systemd/system.away /run/systemd/system
mv /usr/bin/pkexec /usr/bin/pkexec.away
recheck
helper_shows 'pkexec'
picture helper-advanced-no-pkexec.png
mv /usr/bin/pkexec.away /usr/bin/pkexec
recheck
helper_shows '^Not installed'
ui press "$settings" 'Install' 'push button' "$row" || fail "no Install for the helper"
helper_shows '^Installed — protected updates'
picture helper-advanced-running.png
stop_program
expect_log "uid=$(id -u "$user") action=com.tandrel.pro.WardkeepInstaller: $installer install /Applications/Tandrel.app" \
  "$W/pkexec.calls" "Install did not ask pkexec for Tandrel's own action"
expect_log "Accepted connection" "$W/helper.log" "the helper never accepted the program"
note "pkexec: $(tail -1 "$W/pkexec.calls")"
note "systemctl: $(tr '\n' ';' <"$W/systemctl.calls")"

# --- 5. Update and Update All into /Applications through the installed helper -------------------
TANDREL_E2E_USER=$user TANDREL_E2E_HELPER_LOG="$W/helper.log" "$src/scripts/update-end-to-end.sh" --installed-helper "$out" \
  2>&1 | tee -a "$report" || fail "Update and Update All through the installed helper"
note "all steps passed"
