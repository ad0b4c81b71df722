#!/usr/bin/env bash
# Installs the copy of Tandrel built in this source folder, with its privileged helper, for every
# user of this computer. Run by an administrator, after building as yourself:
#
#   cmake --preset default && cmake --build --preset default --target tandrel_bundle
#   sudo ./scripts/install.sh
#
# What it does, as root:
#   1. copies build/Tandrel.app and the build's signer (build/tests/development_codesign) into a
#      staging folder only root can enter, read with the rights of the checkout's owner, each
#      folder opened without following a link and links copied as links, and refuses
#      the copy when build/Tandrel.app is a link, or when anything in it is a link other than the
#      bundle's own tool names (Contents/tools/ditto and its siblings, each leading to
#      "platformtools" beside it), or is neither a file nor a folder. From here on it reads only
#      that copy, which nobody but root can change;
#   2. makes this computer's own signing identity afresh, removing the one before
#      (/var/lib/tandrel/signing, a folder only root can enter; the private key 0600; its
#      authority's key is thrown away), removes the
#      build's development anchor from the copy's trusted roots, and signs the copy with that
#      identity: the build's development keys, which the user who built it holds, are trusted by
#      nothing that runs as root;
#   3. puts the copy in place as /Applications/Tandrel.app (owned by root, closed to the writes of
#      others; a copy already there is kept aside and put back when the rest fails), never a link;
#   4. runs that copy's helper installer (from the staging folder) with --trust-anchor <this
#      computer's anchor>: the helper
#      serves programs signed under that anchor only, in place of the publisher's. The installer
#      copies the helper, itself and the tools the helper runs as root into /usr/libexec/tandrel,
#      writes the helper's systemd units, polkit action and configuration /etc/tandrel/wardkeep.json
#      (which records the request) and enables the helper's socket. Without systemd as PID 1 it
#      says how to start the helper by hand instead.
#
# By running it, the administrator trusts the files of build/Tandrel.app and the build's signer as
# they are at the moment they are copied (the helper and the installer built there run as root),
# and this script as it is when it starts: bash reads all of it before running any of it, so a
# line added to it while it runs is never run. Nothing the building user changes afterwards
# reaches root.
#
# Options (for tests, as root): --root <folder> installs below that folder instead of /, and
# --systemctl <program> runs that program in place of systemctl.
{
set -euo pipefail

refuse() {
  echo "install: $1" >&2
  exit "${2:-65}"
}

# The tool names of the bundle's multi-call tool: the only links a bundle may hold.
known_tool_link() {
  case "$1" in
    Contents/tools/ditto|Contents/tools/hdiutil|Contents/tools/codesign|Contents/tools/pkgutil|\
    Contents/tools/spctl|Contents/tools/installer|Contents/tools/open) [ "$2" = platformtools ] ;;
    *) return 1 ;;
  esac
}

# A folder of root's that nobody else may change or enter: made when missing, refused otherwise.
private_root_folder() {
  if [ ! -e "$1" ] && [ ! -L "$1" ]; then mkdir -p -m 0700 "$1"; fi
  [ -d "$1" ] && [ ! -L "$1" ] && [ "$(stat -c %u:%a "$1")" = 0:700 ] ||
    refuse "$1 is not a folder only root may enter; correct or remove it." 70
}

main() {
  local root=/ systemctl=()
  while [ $# -gt 0 ]; do
    case "$1" in
      --root) [ $# -ge 2 ] || refuse "--root needs a folder" 64; root=$2; shift 2 ;;
      --systemctl) [ $# -ge 2 ] || refuse "--systemctl needs a program" 64; systemctl=(--systemctl "$2"); shift 2 ;;
      *) echo "usage: sudo ./scripts/install.sh [--root <folder>] [--systemctl <program>]" >&2; exit 64 ;;
    esac
  done
  if [ "$(id -u)" != 0 ]; then
    refuse "an administrator runs this as root: sudo ./scripts/install.sh" 77
  fi
  local source
  source=$(cd "$(dirname "$0")/.." && pwd -P)
  local built=$source/build/Tandrel.app signer=$source/build/tests/development_codesign
  if [ -L "$built" ]; then
    refuse "$built is a link; it must be the bundle the build made, not a link to one."
  fi
  if [ ! -f "$built/Contents/_CodeSignature/CodeDirectory" ] || [ ! -f "$signer" ]; then
    echo "install: there is no signed build in $source/build. Build it as yourself first:" >&2
    echo "  cmake --preset default && cmake --build --preset default --target tandrel_bundle" >&2
    exit 66
  fi
  root=${root%/}
  local applications=$root/Applications
  local target=$applications/Tandrel.app
  local signing=$root/var/lib/tandrel/signing
  local root_option=()
  [ -n "$root" ] && root_option=(--root "$root")

  umask 077
  if [ ! -e "$applications" ] && [ ! -L "$applications" ]; then
    mkdir -p "$applications"
    chown root:root "$applications"
    chmod 0755 "$applications"
  fi
  if [ -L "$applications" ] || [ ! -d "$applications" ] || [ "$(stat -c %u "$applications")" != 0 ] ||
     [ -n "$(find "$applications" -maxdepth 0 -perm /022)" ]; then
    refuse "$applications is not a folder only root can change." 70
  fi

  # 1. The copy, in a folder only root may enter, beside the place it goes to.
  staging=$(mktemp -d "$applications/.Tandrel.install.XXXXXX")
  trap 'rm -rf "$staging"' EXIT
  local copy=$staging/Tandrel.app
  # Read with the rights of the checkout's owner, by tar, which opens each folder beneath the one
  # above it without following a link: nothing the owner swaps in during the copy can bring in a
  # file the owner could not read.
  local owner reader=()
  owner=$(stat -c %u:%g "$source")
  if [ "${owner%%:*}" != 0 ]; then
    reader=(setpriv --reuid="${owner%%:*}" --regid="${owner##*:}" --clear-groups --)
  fi
  "${reader[@]}" tar -C "$source/build" -cf - Tandrel.app | tar -C "$staging" --no-same-owner -xpf -
  "${reader[@]}" cat "$signer" > "$staging/signer"
  if [ -L "$copy" ] || [ ! -d "$copy" ]; then
    refuse "$built is a link; it must be the bundle the build made, not a link to one."
  fi
  if [ -L "$staging/signer" ] || [ ! -s "$staging/signer" ]; then
    refuse "$signer is not a program file."
  fi
  local entry relative
  while IFS= read -r -d '' entry; do
    relative=${entry#"$copy"/}
    known_tool_link "$relative" "$(readlink "$entry")" ||
      refuse "$built holds the link $relative (to $(readlink "$entry")), which is not one of the bundle's tool names; nothing is installed."
  done < <(find "$copy" -type l -print0)
  while IFS= read -r -d '' entry; do
    refuse "$built holds ${entry#"$copy"/}, which is neither a file nor a folder; nothing is installed."
  done < <(find "$copy" ! -type f ! -type d ! -type l -print0)
  chown -R -h root:root "$staging"
  chmod 0700 "$staging/signer"

  # 2. This computer's signing identity, made afresh as root at every install (the one before is
  #    removed, so no key that once left root's hands stays trusted); the copy signed with it.
  private_root_folder "$root/var/lib/tandrel"
  if [ -e "$signing" ] || [ -L "$signing" ]; then rm -rf -- "$signing"; fi
  private_root_folder "$signing"
  echo "Making this computer's own signing identity in $signing."
  "$staging/signer" identity "$signing" K9TQMV3XRB
  chmod 0600 "$signing/identity-key.pem"
  chmod 0644 "$signing/code-signing-root.pem"
  rm -f "$copy/Contents/Resources/CodeSigning/AppleRoots/development-root.pem"
  "$staging/signer" sign "$copy" "$signing" com.tandrel.pro
  # Every user runs the copy and reads its signature (the signer wrote it under this umask): all of
  # it readable by all and changed by root alone, no set-id bit.
  chmod -R u+rwX,go+rX,go-w,ug-s "$copy"

  # 3. The signed copy in place: the one there is kept aside until the helper is installed.
  echo "Installing the Tandrel built in $source/build as $target, with its privileged helper."
  echo "The helper will trust this computer's own signing anchor ($signing/code-signing-root.pem) in"
  echo "place of the publisher's, because you, an administrator, ask for it by running this command."
  # The installer runs from the staging folder, which only root may enter, never from the bundle
  # in place (which the running helper may be asked to replace).
  cp -P "$copy/Contents/Library/LaunchServices/com.tandrel.pro.WardkeepInstaller" "$staging/com.tandrel.pro.WardkeepInstaller"
  if [ -e "$target" ] || [ -L "$target" ]; then mv -T "$target" "$staging/replaced.app"; fi
  mv -T "$copy" "$target"
  local status=0
  "$staging/com.tandrel.pro.WardkeepInstaller" "${root_option[@]}" "${systemctl[@]}" \
    install --trust-anchor "$signing/code-signing-root.pem" "$target" || status=$?
  if [ "$status" != 0 ] && [ -e "$staging/replaced.app" ]; then
    mv -T "$target" "$staging/refused.app"
    mv -T "$staging/replaced.app" "$target"
    echo "install: the copy that was installed before is back in place." >&2
  fi
  return "$status"
}

main "$@"
exit
}
