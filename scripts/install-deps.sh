#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the program need.
# Only what is missing is installed; quiet on success. Runs as root (or through sudo).
# Exit 3: packages are missing and neither root nor a sudo that accepts this account is here
# to install them (the message names them and how to get root).
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libcurl4-openssl-dev zlib1g-dev nlohmann-json3-dev libexpat1-dev libplist-dev libssl-dev libicu-dev libpcre2-dev libsystemd-dev
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev xvfb xauth libqt6svg6 x11-apps xdotool imagemagick python3 adwaita-icon-theme fonts-dejavu-core fonts-noto-mono fonts-noto-color-emoji fontconfig
  libsecret-1-dev gnome-keyring dbus-daemon at-spi2-core gir1.2-atspi-2.0 python3-gi
  zsh sudo llvm-14 clang-14 lld-14 lld file unzip zip libarchive-tools libarchive-dev liblzma-dev 7zip xorriso openssl procps time
  iproute2 dnsmasq-base
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# How to get root on Debian, said whenever it is missing.
needs_root() {
  cat >&2 <<MESSAGE
install-deps: these Debian packages are missing: ${missing[*]}
install-deps: installing them needs root, and $1.
  Either install them as root (a minimal Debian has no sudo; the root password was set at install):
      su -c 'apt-get update && apt-get install -y --no-install-recommends ${missing[*]}'
  or, as root, give your account sudo once, then log in again and run this command again:
      su -c 'apt-get install -y sudo && /usr/sbin/usermod -aG sudo $(id -un)'
MESSAGE
  exit 3
}

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  # Without root, only a sudo that can ask for (or needs no) password installs anything.
  command -v sudo >/dev/null || needs_root "this account is not root and sudo is not installed"
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp)
if ! { "${as_root[@]}" apt-get update -qq && "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  if [ ${#as_root[@]} -gt 0 ] && grep -qiE 'not in the sudoers|may not run sudo|not allowed to run sudo|a password is required|a terminal is required' "$log"; then
    cat "$log" >&2
    rm -f "$log"
    needs_root "sudo refused this account"
  fi
  cat "$log" >&2
  rm -f "$log"
  echo "install-deps: failed to install: ${missing[*]}" >&2
  exit 1
fi
rm -f "$log"
