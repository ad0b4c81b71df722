#!/usr/bin/env bash
# Installs the copy of Tandrel built in this source folder, with its privileged helper, for every
# user of this computer. Run by an administrator, after building as yourself:
#
#   cmake --preset default && cmake --build --preset default --target tandrel_bundle -- -j3
#   sudo ./scripts/install.sh
#
# It copies build/Tandrel.app to /Applications/Tandrel.app (owned by root, closed to the writes of
# others; a copy already there is replaced), then runs that copy's helper installer with
# --trust-development-anchor: a build made from source is signed with the build's own development
# identity, not the publisher's, and the helper serves it only because you, an administrator, ask
# for that here. The installer copies the build's anchor to /etc/tandrel/development-anchor.pem,
# names it in the helper's configuration /etc/tandrel/wardkeep.json and records the request there
# ("developmentAnchorApproval"), writes the helper's systemd units and polkit action, and enables
# the helper's socket. Without systemd as PID 1 it says how to start the helper by hand instead.
# Afterwards the installed copy's Install/Repair, Update and Update All work as a packaged copy's.
#
# Options (for tests, as root): --root <folder> installs below that folder instead of /, and
# --systemctl <program> runs that program in place of systemctl.
set -euo pipefail
cd "$(dirname "$0")/.."
root=/
systemctl=()
while [ $# -gt 0 ]; do
  case "$1" in
    --root) root=$2; shift 2 ;;
    --systemctl) systemctl=(--systemctl "$2"); shift 2 ;;
    *) echo "usage: sudo ./scripts/install.sh [--root <folder>] [--systemctl <program>]" >&2; exit 64 ;;
  esac
done
if [ "$(id -u)" != 0 ]; then
  echo "install: an administrator runs this as root: sudo ./scripts/install.sh" >&2
  exit 77
fi
built=$PWD/build/Tandrel.app
anchor=$PWD/build/tests/development-signing/code-signing-root.pem
if [ ! -f "$built/Contents/_CodeSignature/CodeDirectory" ] || [ ! -f "$anchor" ]; then
  echo "install: there is no signed build in $PWD/build. Build it as yourself first:" >&2
  echo "  cmake --preset default && cmake --build --preset default --target tandrel_bundle -- -j3" >&2
  exit 66
fi
applications=${root%/}/Applications
target=$applications/Tandrel.app
root_option=()
[ "$root" != / ] && root_option=(--root "$root")

echo "Installing the Tandrel built in $PWD/build as $target, with its privileged helper."
echo "The helper will trust this build's own signing anchor ($anchor) in place of the publisher's,"
echo "because you, an administrator, ask for it by running this command; its configuration records that."

umask 022
if [ ! -d "$applications" ]; then
  mkdir -p "$applications"
  chown root:root "$applications"
  chmod 0755 "$applications"
fi
# The new copy is made beside the old one and only root can change it before it takes its place.
staging=$(mktemp -d "$applications/.Tandrel.install.XXXXXX")
trap 'rm -rf "$staging"' EXIT
cp -a "$built" "$staging/Tandrel.app"
chown -R root:root "$staging/Tandrel.app"
chmod -R u+rwX,go+rX,go-w "$staging/Tandrel.app"
if [ -e "$target" ]; then mv "$target" "$staging/replaced.app"; fi
mv "$staging/Tandrel.app" "$target"

"$target/Contents/Library/LaunchServices/com.tandrel.pro.WardkeepInstaller" "${root_option[@]}" "${systemctl[@]}" \
  install --trust-development-anchor "$anchor" "$target"
