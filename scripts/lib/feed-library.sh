# A generated library of 48 applications, each with a Sparkle feed that offers a newer version:
#   write_feed_library <work folder> <library folder> <feeds folder> <feed host>
# The feeds are signed with a throwaway key made in the work folder (make_feed_key); application N
# is "<name> N" at 1.0.N, and its feed at https://<feed host>/feed-N.xml offers 2.0.N.
write_feed_library() {
local work=$1 library=$2 feeds=$3 host=$4 public_key signature name slug i
# The feeds' throwaway signing key; its raw 32-byte public key goes into SUPublicEDKey.
public_key=$(make_feed_key "$work")
echo archive >"$work/archive"
signature=$(openssl pkeyutl -sign -inkey "$work/feed-key.pem" -rawin -in "$work/archive" | base64 -w0)
local names=(Northwind Pixel Quill Cartograph Beacon Tessellate Driftwood Ember Harbor Lumen Meridian Orbit)
for i in $(seq 1 48); do
  name="${names[$(( (i - 1) % ${#names[@]} ))]} $i"
  slug="app$i"
  mkdir -p "$library/$name.app/Contents/MacOS"
  cat >"$library/$name.app/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleName</key><string>$name</string>
<key>CFBundleIdentifier</key><string>com.example.$slug</string>
<key>CFBundleShortVersionString</key><string>1.0.$i</string>
<key>CFBundleVersion</key><string>1.0.$i</string>
<key>SUFeedURL</key><string>https://$host/feed-$i.xml</string>
<key>SUPublicEDKey</key><string>$public_key</string>
</dict></plist>
PLIST
  cat >"$feeds/feed-$i.xml" <<FEED
<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
<channel><title>$name</title>
<item><title>$name 2.0.$i</title><pubDate>Mon, 07 Dec 2026 10:00:00 +0000</pubDate>
<sparkle:version>2.0.$i</sparkle:version><sparkle:shortVersionString>2.0.$i</sparkle:shortVersionString>
<enclosure url="https://$host/$slug-2.0.$i.zip" length="8" type="application/octet-stream"
  sparkle:edSignature="$signature"/>
</item></channel></rss>
FEED
done
}
