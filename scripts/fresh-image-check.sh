#!/usr/bin/env bash
# Runs the README's two commands as a new user meets them: in a fresh minimal Debian 12 image
# (debootstrap --variant=minbase), with a clone of this checkout in root's home (mode 0700),
# entered as root with chroot after mounting /proc, /sys, /dev and a tmpfs on /run, as a container
# or a new server gives them. Inside it runs ./scripts/test.sh, then ./scripts/run.sh --sample on
# a virtual X server and takes a screenshot of the window.
#
#   sudo ./scripts/fresh-image-check.sh [IMAGE-FOLDER]
#
# Needs root (debootstrap, mounts, chroot), debootstrap (installed here when missing) and the
# Debian package sources of this machine, which are copied into the image; the image downloads
# about 500 packages through them. IMAGE-FOLDER defaults to /var/tmp/tandrel-fresh-image; an
# image already there is reused (its packages and build stay, so a second run is quicker: delete
# the folder for a cold run). The test command's log, the summary and the screenshot are left in
# IMAGE-FOLDER/results. Exit status: the test command's.
# Commits only: the clone is of HEAD, so uncommitted changes are not in the image.
set -euo pipefail
cd "$(dirname "$0")/.."
checkout=$(pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-image-check: run as root (debootstrap, mounts and chroot need it)" >&2
  exit 2
fi
image=${1:-/var/tmp/tandrel-fresh-image}
results="$image/results"

mirror=http://deb.debian.org/debian
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  found=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
  [ -n "$found" ] && mirror=$found
elif [ -f /etc/apt/sources.list ]; then
  found=$(awk '$1 == "deb" {print $2; exit}' /etc/apt/sources.list)
  [ -n "$found" ] && mirror=$found
fi

# debootstrap makes the image; it is installed here, as the other scripts install what they need.
if ! command -v debootstrap >/dev/null; then
  echo "fresh-image-check: installing debootstrap (Debian's package), which makes the image"
  log=$(mktemp)
  if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      debootstrap; } >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "fresh-image-check: could not install debootstrap, which makes the image (apt-get install debootstrap)" >&2
    exit 1
  fi
  rm -f "$log"
fi

if [ ! -x "$image/usr/bin/apt-get" ]; then
  echo "fresh-image-check: making a minimal bookworm image in $image from $mirror"
  mkdir -p "$image"
  debootstrap --variant=minbase bookworm "$image" "$mirror" >"$image.debootstrap.log" 2>&1 ||
    { tail -20 "$image.debootstrap.log" >&2; echo "fresh-image-check: debootstrap failed" >&2; exit 1; }
fi
# The machine's own package sources, as a user's server has its own.
rm -f "$image/etc/apt/sources.list"
mkdir -p "$image/etc/apt/sources.list.d"
for source in /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list; do
  [ -f "$source" ] || continue
  cp "$source" "$image/$source"
done
cp /etc/resolv.conf "$image/etc/resolv.conf" 2>/dev/null || true

# A clone of HEAD at /root/tandrel, in root's home as debootstrap makes it (mode 0700).
chmod 0700 "$image/root"
rm -rf "$image/root/tandrel.new"
git clone -q --no-hardlinks "$checkout" "$image/root/tandrel.new"
if [ -d "$image/root/tandrel/build" ]; then
  # Keep an earlier run's build: only the sources are fresh.
  mv "$image/root/tandrel/build" "$image/root/tandrel.new/build"
fi
rm -rf "$image/root/tandrel"
mv "$image/root/tandrel.new" "$image/root/tandrel"

mounted=()
cleanup() {
  local i
  for (( i = ${#mounted[@]} - 1; i >= 0; i-- )); do umount -l "${mounted[i]}" 2>/dev/null || true; done
}
trap cleanup EXIT
mount_in() { mount "$@"; mounted+=("${*: -1}"); }
mount_in -t proc proc "$image/proc"
mount_in --rbind /sys "$image/sys"
mount_in --rbind /dev "$image/dev"
mount_in -t tmpfs -o mode=0755 tmpfs "$image/run"

mkdir -p "$results"
echo "fresh-image-check: ./scripts/test.sh in the image (log: $results/test.log)"
status=0
chroot "$image" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  LANG=C.UTF-8 TERM=dumb /bin/bash -c 'cd /root/tandrel && ./scripts/test.sh' \
  >"$results/test.log" 2>&1 || status=$?
grep -E '^(Before the tests|  )|tests passed|tests failed|\*\*\*Skipped|\*\*\*Failed|Timeout' \
  "$results/test.log" >"$results/summary.txt" || true
echo "fresh-image-check: test command exit $status"
cat "$results/summary.txt"

echo "fresh-image-check: ./scripts/run.sh --sample on a virtual X server (screenshot: $results/window.png)"
chroot "$image" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  LANG=C.UTF-8 /bin/bash -c '
    cd /root/tandrel
    Xvfb :57 -screen 0 1440x900x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb=$!
    trap "kill \$program \$xvfb 2>/dev/null; wait 2>/dev/null" EXIT
    export DISPLAY=:57
    for _ in $(seq 100); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done
    ./scripts/run.sh --sample >/root/run.log 2>&1 &
    program=$!
    # The window is there once the program has mapped one; the sample check fills it after.
    for _ in $(seq 600); do xdotool search --onlyvisible --name Tandrel >/dev/null 2>&1 && break; sleep 0.1; done
    sleep 5
    import -window root /root/window.png' || echo "fresh-image-check: the program's window was not taken" >&2
cp "$image/root/window.png" "$results/window.png" 2>/dev/null || true
cp "$image/root/run.log" "$results/run.log" 2>/dev/null || true
exit "$status"
