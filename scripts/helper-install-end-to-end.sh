#!/usr/bin/env bash
# A copy of Tandrel built from source, installed with its privileged helper the way the README
# says, and then used from its window by an administrator who is not root, end to end: run as root
# on a machine without systemd as PID 1 (as here and in CI), nothing of the machine changed.
#
# Everything happens in a temporary root: an overlay of this machine's / on a throwaway tmpfs, in
# a private mount namespace, entered with chroot. In it the script
#   1. makes the administrator tandrel-admin (a member of the first of the groups sudo, wheel,
#      admin) and puts stand-ins for systemd and polkit in place: /run/systemd/system, a
#      systemctl that records its calls, keeps the enabled state as systemd's links and, for
#      "enable --now", starts the helper as systemd would from the written units (the installed
#      installer's "start": the socket unit's socket, 0660 for the group, handed to the service
#      unit's ExecStart), and a set-uid pkexec that runs its program as root with PKEXEC_UID and
#      records which polkit action it would have asked for (the one whose exec.path names it);
#   2. runs the program from the build folder and takes Settings > Advanced: a development build;
#   3. runs "./scripts/install.sh" as root, which installs /Applications/Tandrel.app and its
#      helper, trusting the build's anchor because the administrator asked; checks what it wrote
#      (units, configuration, polkit action, modes) and that the helper answers; removes the
#      helper again with the installer's uninstall (the copy, its configuration and action stay);
#   4. runs the installed copy and takes Settings > Advanced: not installed; without systemd as
#      PID 1; without pkexec; then presses Install and takes it running;
#   5. runs scripts/update-end-to-end.sh --installed-helper in the same root: Update and Update All
#      into /Applications through the installed helper, ownership and backups checked on disk.
#
# Pictures into the folder given as the argument (default docs/screenshots):
#   helper-advanced-development-build.png  helper-advanced-not-installed.png
#   helper-advanced-no-systemd.png         helper-advanced-no-pkexec.png
#   helper-advanced-running.png            and the helper-update-*.png of update-end-to-end.sh
# plus helper-install-end-to-end.log (what was checked). Fails when a step does not give what it should.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/build-common.sh
out=$(picture_folder "${1:-}")
if [ "$(id -u)" != 0 ]; then echo "helper-install-e2e: run as root (a private mount namespace)" >&2; exit 1; fi
build_with_progress --target Tandrel tandrel_bundle

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/layer" "$work/root"
export TANDREL_SOURCE=$PWD TANDREL_OUT=$out TANDREL_WORK=$work
unshare -m --propagation private bash -c '
  set -euo pipefail
  work=$TANDREL_WORK
  mount -t tmpfs -o size=6g tmpfs "$work/layer"
  mkdir "$work/layer/upper" "$work/layer/work"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$work/layer/upper,workdir=$work/layer/work" "$work/root"
  for api in proc sys dev; do mount --rbind "/$api" "$work/root/$api"; done
  # The pictures leave the temporary root.
  mount --bind "$TANDREL_OUT" "$work/root$TANDREL_OUT"
  chroot "$work/root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root \
    TANDREL_SOURCE="$TANDREL_SOURCE" TANDREL_OUT="$TANDREL_OUT" \
    bash "$TANDREL_SOURCE/scripts/helper-install-end-to-end-steps.sh"
'
