#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12. Safe to run again.
set -euo pipefail

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
apt_get=("${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=120)


packages=(
  build-essential cmake ninja-build pkg-config git
  libsodium-dev libcurl4-openssl-dev libboost1.81-dev nlohmann-json3-dev libsimdjson-dev
  libbrotli-dev libicu-dev libssl-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev
  libnotify-dev libsecret-1-dev libxtst-dev polkitd
  libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev
  xvfb xauth dbus dbus-x11 gnome-keyring dunst minisign openssl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
for p in libsqlcipher-dev sqlcipher; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done

[ ${#missing[@]} -eq 0 ] && exit 0

if ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo 'deb http://deb.debian.org/debian bookworm-backports main' |
    "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/bookworm-backports.list >/dev/null
fi
"${apt_get[@]}" update -q
"${apt_get[@]}" install -y -q --no-install-recommends "${packages[@]}"
# Backports only for SQLCipher: with -t on a wider line it would also replace curl and others.
"${apt_get[@]}" install -y -q --no-install-recommends -t bookworm-backports libsqlcipher-dev sqlcipher
