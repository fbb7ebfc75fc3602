#!/bin/sh
# Checks the Debian packages `./run package` made: lintian finds no error, and the client installed
# into a temporary root (unpacked as dpkg would lay it out) runs and says its version.
#   tools/package/check-packages.sh PACKAGE-DIR VERSION
set -eu
dir=$1 version=$2
client=$dir/tellaro_${version}_amd64.deb
service=$dir/tellaro-service_${version}_amd64.deb
for deb in "$client" "$service"; do
  [ -f "$deb" ] || { echo "check-packages: missing $deb" >&2; exit 1; }
done

echo "== lintian"
# Errors fail the check; warnings are shown for whoever reads along.
lintian --fail-on error --no-tag-display-limit "$client" "$service"

echo "== contents"
dpkg-deb --info "$client" | sed -n '/Package:/,$p'
dpkg-deb --contents "$client"
dpkg-deb --contents "$service"

echo "== install test"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb --extract "$client" "$root"
dpkg-deb --extract "$service" "$root"
for file in usr/bin/tellaro usr/libexec/tellaro/PhoneUpdate usr/bin/tellaro-service \
            usr/lib/tellaro/libtellaro-media.so \
            usr/share/applications/tellaro.desktop usr/share/man/man1/tellaro.1.gz \
            usr/share/man/man1/tellaro-service.1.gz usr/share/icons/hicolor/16x16/apps/tellaro.png \
            usr/share/icons/hicolor/32x32/apps/tellaro.png usr/share/doc/tellaro/copyright \
            usr/share/doc/tellaro-service/copyright; do
  [ -e "$root/$file" ] || { echo "check-packages: $file is not in the packages" >&2; exit 1; }
done
got=$("$root/usr/bin/tellaro" --version)
[ "$got" = "Tellaro $version" ] || { echo "check-packages: --version said '$got'" >&2; exit 1; }
echo "installed tellaro --version: $got"
"$root/usr/bin/tellaro-service" --help >/dev/null
grep -q '^MimeType=.*x-scheme-handler/tel;' "$root/usr/share/applications/tellaro.desktop"
desktop-file-validate "$root/usr/share/applications/tellaro.desktop"
man --warnings -l "$root/usr/share/man/man1/tellaro.1.gz" >/dev/null
echo "packages check out: $client $service"
