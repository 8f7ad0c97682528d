#!/usr/bin/env bash
# Makes a release for the download server: the Debian package
# corvex_{version}_amd64.deb with both programs (and the tray's companion
# programs under /usr/libexec/corvex, the root install program and its
# polkit action among them), its minisign signature
# corvex_{version}_amd64.deb.minisig, and latest.json, which tells running
# clients about it; on request also a signed apt repository with the package,
# for fleets that install from apt.
#
#   scripts/release.sh [--build-dir DIR] [--out DIR] [--base URL] [--test-key] [--apt-repo DIR --apt-key KEYFILE] SECRET_KEY
#
# SECRET_KEY   the minisign secret key file the release is signed with; it
#              never belongs in the repository. Its public half must be the
#              key built into the programs (packaging/release-key.pub unless
#              the build set CORVEX_RELEASE_PUBLIC_KEY), else no client would
#              install the package: the command checks that and refuses.
# --build-dir  package the programs already built in DIR instead of making a
#              release build in build/release
# --out        where the three files go (default: <build dir>/dist)
# --base       download base written into latest.json (default: the build's
#              CORVEX_DOWNLOAD_BASE); upload the three files there
# --test-key   the key is a throwaway one: skip the check above
# --apt-repo   also add the package to the apt repository in DIR (made when
#              missing; packages of earlier runs stay in its pool and listed):
#              pool/main/c/corvex/, dists/stable/ with Packages, Release,
#              InRelease and Release.gpg, corvex-archive-keyring.gpg (the
#              public key for /usr/share/keyrings) and corvex.sources (the
#              deb822 source naming --base). Upload DIR to --base as well.
# --apt-key    the OpenPGP secret key (armoured or binary, without a
#              passphrase) that signs the repository's Release file; like
#              SECRET_KEY it never belongs in the repository
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$ROOT"

usage() {
  sed -n 's/^#   \(scripts\/release.sh .*\)/usage: \1/p' "$0" >&2
  exit 2
}

build_dir= out_dir= base= test_key=0 secret_key= apt_repo= apt_key=
while [ $# -gt 0 ]; do
  case $1 in
    --build-dir) build_dir=${2:?}; shift 2 ;;
    --out) out_dir=${2:?}; shift 2 ;;
    --base) base=${2:?}; shift 2 ;;
    --test-key) test_key=1; shift ;;
    --apt-repo) apt_repo=${2:?}; shift 2 ;;
    --apt-key) apt_key=${2:?}; shift 2 ;;
    -*) usage ;;
    *) [ -z "$secret_key" ] || usage; secret_key=$1; shift ;;
  esac
done
[ -n "$secret_key" ] || usage
[ -r "$secret_key" ] || { echo "cannot read the secret key $secret_key" >&2; exit 1; }
for tool in dpkg-deb dpkg-shlibdeps minisign strip; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (packages dpkg-dev, minisign, binutils)" >&2; exit 1; }
done
if [ -n "$apt_repo$apt_key" ]; then
  [ -n "$apt_repo" ] && [ -n "$apt_key" ] || { echo "--apt-repo and --apt-key go together" >&2; exit 2; }
  [ -r "$apt_key" ] || { echo "cannot read the repository key $apt_key" >&2; exit 1; }
  for tool in apt-ftparchive gpg; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (packages apt-utils, gnupg)" >&2; exit 1; }
  done
  mkdir -p "$apt_repo"
  apt_repo=$(cd "$apt_repo" && pwd)
  apt_key=$(cd "$(dirname "$apt_key")" && pwd)/$(basename "$apt_key")
fi

if [ -z "$build_dir" ]; then
  build_dir=$ROOT/build/release
  step "Release build in $build_dir"
  # -O2 as in the tested builds (GCC 12 warns falsely at -O3), with
  # Optimised as the tested builds are (-O2; GCC 12 warns falsely at -O3,
  # and warnings are errors), with Debian's hardening flags (stack protector,
  # fortified functions, full RELRO, position-independent executables) as a
  # Debian package build sets them.
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  CFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)" \
  CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  LDFLAGS=$(dpkg-buildflags --get LDFLAGS) \
    cmake -S "$ROOT" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_TESTS=OFF >/dev/null
  # The tray's target brings its companion programs along.
  cmake --build "$build_dir" -j "$(nproc)" --target corvex corvex-helper
fi
build_dir=$(cd "$build_dir" && pwd)
out_dir=${out_dir:-$build_dir/dist}
mkdir -p "$out_dir"
out_dir=$(cd "$out_dir" && pwd)

cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt"
}
version=$(cache_value CMAKE_PROJECT_VERSION)
public_key=$(cache_value CORVEX_RELEASE_PUBLIC_KEY)
base=${base:-$(cache_value CORVEX_DOWNLOAD_BASE)}
[ -n "$version" ] && [ -n "$public_key" ] && [ -n "$base" ] ||
  { echo "$build_dir is not a configured Corvex build" >&2; exit 1; }

client=$build_dir/client/corvex
helper=$build_dir/helper/corvex-helper
companions=$build_dir/libexec/corvex
icons=$build_dir/client/resources/icons
unit=$ROOT/packaging/corvex-helper.service
conffile=$build_dir/packaging/corvex.conf
for file in "$client" "$helper" "$companions/corvex-login-window" "$companions/corvex-update-check" \
    "$companions/corvex-install-update" "$icons/128x128.png" "$icons/128x128@2x.png" "$unit" "$conffile"; do
  [ -f "$file" ] || { echo "missing $file: build the programs first" >&2; exit 1; }
done

name=corvex_${version}_amd64.deb
work=$(mktemp -d)
# The agent of the repository key's keyring ends with the run.
trap '[ ! -d "$work/gnupg" ] || GNUPGHOME=$work/gnupg gpgconf --kill gpg-agent 2>/dev/null; rm -rf "$work"' EXIT

# Before anything is built: a package signed with another key than the one
# in the programs would be refused by every client.
if [ "$test_key" -eq 0 ]; then
  echo "key check" >"$work/probe"
  minisign -S -s "$secret_key" -m "$work/probe" -x "$work/probe.minisig" >/dev/null
  if ! minisign -V -q -P "$public_key" -m "$work/probe" -x "$work/probe.minisig" >/dev/null 2>&1; then
    echo "$secret_key is not the key built into the programs ($public_key): clients would refuse its packages" >&2
    exit 1
  fi
fi

step "Packaging $name"
stage=$work/stage
umask 022
install -d -m 0755 "$stage"
install -D -m 0755 "$client" "$stage/usr/bin/corvex"
install -D -m 0755 "$helper" "$stage/usr/sbin/corvex-helper"
install -D -m 0755 "$companions/corvex-login-window" "$stage/usr/libexec/corvex/corvex-login-window"
install -D -m 0755 "$companions/corvex-update-check" "$stage/usr/libexec/corvex/corvex-update-check"
install -D -m 0755 "$companions/corvex-install-update" "$stage/usr/libexec/corvex/corvex-install-update"
programs=("$stage/usr/bin/corvex" "$stage/usr/sbin/corvex-helper" "$stage/usr/libexec/corvex/corvex-login-window"
  "$stage/usr/libexec/corvex/corvex-update-check" "$stage/usr/libexec/corvex/corvex-install-update")
strip --strip-unneeded --remove-section=.comment --remove-section=.note "${programs[@]}"
install -D -m 0644 "$unit" "$stage/lib/systemd/system/corvex-helper.service"
# The organisation's settings, every key commented out with the build's
# value; a conffile, so that dpkg keeps an administrator's edits.
install -D -m 0644 "$conffile" "$stage/etc/corvex/corvex.conf"
install -D -m 0644 packaging/corvex.desktop "$stage/usr/share/applications/corvex.desktop"
install -D -m 0644 packaging/com.corvex.install-update.policy \
  "$stage/usr/share/polkit-1/actions/com.corvex.install-update.policy"
install -D -m 0644 "$icons/128x128.png" "$stage/usr/share/icons/hicolor/128x128/apps/corvex.png"
install -D -m 0644 "$icons/128x128@2x.png" "$stage/usr/share/icons/hicolor/256x256/apps/corvex.png"
install -D -m 0644 packaging/debian/copyright "$stage/usr/share/doc/corvex/copyright"
install -d -m 0755 "$stage/usr/share/man/man1" "$stage/usr/share/man/man5" "$stage/usr/share/man/man8"
gzip -9n <packaging/corvex.1 >"$stage/usr/share/man/man1/corvex.1.gz"
gzip -9n <packaging/corvex.conf.5 >"$stage/usr/share/man/man5/corvex.conf.5.gz"
gzip -9n <packaging/corvex-helper.8 >"$stage/usr/share/man/man8/corvex-helper.8.gz"
chmod 0644 "$stage/usr/share/man/man1/corvex.1.gz" "$stage/usr/share/man/man5/corvex.conf.5.gz" \
  "$stage/usr/share/man/man8/corvex-helper.8.gz"

# A native package's changelog: one entry for this version, dated by the
# last commit so that the same tree gives the same package.
date_epoch=$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || date +%s)
{
  printf 'corvex (%s) stable; urgency=medium\n\n' "$version"
  printf '  * Release %s.\n\n' "$version"
  printf ' -- Corvex developers <corvex@corvex.example>  %s\n' "$(LC_ALL=C date -R -u -d "@$date_epoch")"
} | gzip -9n >"$stage/usr/share/doc/corvex/changelog.gz"
chmod 0644 "$stage/usr/share/doc/corvex/changelog.gz"

# Shared libraries from the programs themselves; what they start or load
# at run time by name is listed by hand.
mkdir -p "$work/shlibs/debian"
printf 'Source: corvex\n\nPackage: corvex\nArchitecture: amd64\n' >"$work/shlibs/debian/control"
shlibs=$(cd "$work/shlibs" && dpkg-shlibdeps -O "${programs[@]/#/-e}" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "dpkg-shlibdeps found no libraries" >&2; exit 1; }
# libcurl is loaded by name with the first request (client/common/http.cc);
# its newest option in use, CURLOPT_PROTOCOLS_STR, came with 7.85.0.
depends="$shlibs, libcurl4 (>= 7.85.0), openfortivpn, pkexec, apt"

install -d -m 0755 "$stage/DEBIAN"
installed_size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
control=$(<packaging/debian/control.in)
control=${control//@VERSION@/$version}
control=${control//@INSTALLED_SIZE@/$installed_size}
printf '%s\n' "${control//@DEPENDS@/$depends}" >"$stage/DEBIAN/control"
for script in postinst prerm postrm; do
  install -m 0755 "packaging/debian/$script" "$stage/DEBIAN/$script"
done
install -m 0644 packaging/debian/conffiles "$stage/DEBIAN/conffiles"
(cd "$stage" && find . \( -path ./DEBIAN -o -path ./etc \) -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
  >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/md5sums" "$stage/DEBIAN/control"

rm -f "$out_dir/$name" "$out_dir/$name.minisig"
SOURCE_DATE_EPOCH=$date_epoch dpkg-deb --root-owner-group -Zxz --build "$stage" "$out_dir/$name" >/dev/null

step "Signing with $secret_key"
minisign -S -s "$secret_key" -m "$out_dir/$name" -x "$out_dir/$name.minisig" \
  -t "corvex $version $name" >/dev/null

printf '{\n  "version": "%s",\n  "deb": {\n    "url": "%s/%s"\n  }\n}\n' "$version" "$base" "$name" \
  >"$out_dir/latest.json"

if [ -n "$apt_repo" ]; then
  step "Apt repository in $apt_repo"
  # The key lives only in a keyring of this run's own, so the release
  # machine's keyrings are neither read nor changed.
  export GNUPGHOME=$work/gnupg
  install -d -m 0700 "$GNUPGHOME"
  gpg --batch --quiet --import "$apt_key"
  fingerprint=$(gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "fpr" { print $10; exit }')
  [ -n "$fingerprint" ] || { echo "$apt_key holds no OpenPGP secret key" >&2; exit 1; }

  pool=pool/main/c/corvex
  lists=dists/stable/main/binary-amd64
  install -d -m 0755 "$apt_repo/$pool" "$apt_repo/$lists"
  install -m 0644 "$out_dir/$name" "$apt_repo/$pool/$name"
  # Every package in the pool is listed, so apt can also go back a release.
  (cd "$apt_repo" && apt-ftparchive packages pool/main) >"$work/Packages"
  install -m 0644 "$work/Packages" "$apt_repo/$lists/Packages"
  gzip -9n <"$work/Packages" >"$apt_repo/$lists/Packages.gz"
  chmod 0644 "$apt_repo/$lists/Packages.gz"
  # Origin and Label are what unattended-upgrades' Origins-Pattern matches.
  rm -f "$apt_repo/dists/stable/Release" "$apt_repo/dists/stable/InRelease" "$apt_repo/dists/stable/Release.gpg"
  apt-ftparchive \
    -o APT::FTPArchive::Release::Origin=Corvex -o APT::FTPArchive::Release::Label=Corvex \
    -o APT::FTPArchive::Release::Suite=stable -o APT::FTPArchive::Release::Codename=stable \
    -o APT::FTPArchive::Release::Architectures=amd64 -o APT::FTPArchive::Release::Components=main \
    -o APT::FTPArchive::Release::Description="Corvex VPN client" \
    release "$apt_repo/dists/stable" >"$work/Release"
  install -m 0644 "$work/Release" "$apt_repo/dists/stable/Release"
  gpg --batch --yes --quiet --local-user "$fingerprint" --digest-algo SHA512 --clearsign \
    --output "$apt_repo/dists/stable/InRelease" "$apt_repo/dists/stable/Release"
  gpg --batch --yes --quiet --local-user "$fingerprint" --digest-algo SHA512 --armor --detach-sign \
    --output "$apt_repo/dists/stable/Release.gpg" "$apt_repo/dists/stable/Release"
  gpg --batch --yes --export "$fingerprint" >"$apt_repo/corvex-archive-keyring.gpg"
  printf 'Types: deb\nURIs: %s\nSuites: stable\nComponents: main\nSigned-By: /usr/share/keyrings/corvex-archive-keyring.gpg\n' \
    "$base" >"$apt_repo/corvex.sources"
  chmod 0644 "$apt_repo/dists/stable/InRelease" "$apt_repo/dists/stable/Release.gpg" \
    "$apt_repo/corvex-archive-keyring.gpg" "$apt_repo/corvex.sources"
fi

step "Release $version in $out_dir"
ls -l "$out_dir/$name" "$out_dir/$name.minisig" "$out_dir/latest.json"
