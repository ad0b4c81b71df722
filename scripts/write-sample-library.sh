#!/usr/bin/env bash
# Writes a sample library into the folder given as the argument: a dozen application bundles with
# real bundle identifiers, old versions and the real public update addresses of well-known
# applications (Sparkle feeds, GitHub-released applications, Homebrew casks). Only Info.plist files
# are written; nothing is downloaded or run. An existing sample library is replaced.
set -euo pipefail
folder=${1:?usage: write-sample-library.sh <folder>}
case "$folder" in /*) ;; *) echo "write-sample-library: the folder must be an absolute path" >&2; exit 1 ;; esac
mkdir -p "$folder"
# Only bundles this script wrote are removed.
find "$folder" -maxdepth 1 -name '*.app' -type d -exec test -f '{}/Contents/.tandrel-sample' ';' -prune \
  -exec rm -rf '{}' +

# name | bundle identifier | version | build | extra Info.plist keys (XML)
samples=(
  "iTerm|com.googlecode.iterm2|3.4.0|3.4.0|<key>SUFeedURL</key><string>https://iterm2.com/appcasts/final_modern.xml</string>"
  "VLC|org.videolan.vlc|3.0.10|3.0.10|<key>SUFeedURL</key><string>https://update.videolan.org/vlc/sparkle/vlc-intel64.xml</string>"
  "Transmission|org.m0k.transmission|3.00|3.00|<key>SUFeedURL</key><string>https://transmissionbt.com/appcast.xml</string>"
  "IINA|com.colliderli.iina|1.2.0|129|<key>SUFeedURL</key><string>https://www.iina.io/appcast.xml</string>"
  "Rectangle|com.knollsoft.Rectangle|0.60|60|<key>SUFeedURL</key><string>https://rectangleapp.com/downloads/updates.xml</string>"
  "AltTab|com.lwouis.alt-tab-macos|6.40.0|6.40.0|<key>SUFeedURL</key><string>https://raw.githubusercontent.com/lwouis/alt-tab-macos/master/appcast.xml</string>"
  "Hammerspoon|org.hammerspoon.Hammerspoon|0.9.90|0.9.90|<key>SUFeedURL</key><string>https://raw.githubusercontent.com/Hammerspoon/hammerspoon/master/appcast.xml</string>"
  "Maccy|org.p0deje.Maccy|0.20.0|0.20.0|<key>SUFeedURL</key><string>https://raw.githubusercontent.com/p0deje/Maccy/master/appcast.xml</string>"
  "Stats|eu.exelban.Stats|2.7.0|2.7.0|<key>GitHubRepository</key><string>exelban/stats</string>"
  "KeePassXC|org.keepassxc.keepassxc|2.6.0|2.6.0|<key>GitHubRepository</key><string>keepassxreboot/keepassxc</string>"
  "Firefox|org.mozilla.firefox|100.0|10022|"
  "Visual Studio Code|com.microsoft.VSCode|1.70.0|1.70.0|"
)

for sample in "${samples[@]}"; do
  IFS='|' read -r name identifier version build extra <<<"$sample"
  contents="$folder/$name.app/Contents"
  mkdir -p "$contents/MacOS"
  cat >"$contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
<key>CFBundleName</key><string>$name</string>
<key>CFBundleIdentifier</key><string>$identifier</string>
<key>CFBundleShortVersionString</key><string>$version</string>
<key>CFBundleVersion</key><string>$build</string>
<key>CFBundlePackageType</key><string>APPL</string>
$extra
</dict>
</plist>
PLIST
  : >"$contents/.tandrel-sample"
done
echo "$folder"
