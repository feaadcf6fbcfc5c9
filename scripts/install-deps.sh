#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12. Safe to run again.
#
# SQLCipher comes from bookworm-backports. When no source serves it yet, one is added on the same
# mirror as the machine's own bookworm source, so the script works behind whatever mirror the
# machine is configured with. `install-deps.sh --backports-source` prints the line it would add
# (nothing when backports is already there) and changes nothing; there VELMO_APT_ROOT, empty by
# default, is the folder under which etc/apt is read, so that it can be tried on a copy.
set -euo pipefail

apt_root=""

# Prints one line per active deb source: URI, suite, components and the Signed-By keyring file
# (empty if none is named), separated by tabs. Reads both the one-line format (sources.list, *.list)
# and the deb822 format (*.sources), as apt does.
apt_sources() {
  local files=()
  [ -f "$apt_root/etc/apt/sources.list" ] && files+=("$apt_root/etc/apt/sources.list")
  for f in "$apt_root"/etc/apt/sources.list.d/*.list "$apt_root"/etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && files+=("$f")
  done
  [ ${#files[@]} -gt 0 ] || return 0
  awk '
    function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
    function emit(uri, suite, components, keyring) { print uri "\t" suite "\t" components "\t" keyring }
    function flush(   n_uris, n_suites, uris, suites, i, j, keyring) {
      if (in_stanza && (" " types " ") ~ / deb / && tolower(enabled) != "no") {
        keyring = (signed_by ~ /^\/[^ \t]*$/) ? signed_by : ""
        n_uris = split(uri_list, uris, /[ \t]+/)
        n_suites = split(suite_list, suites, /[ \t]+/)
        for (i = 1; i <= n_uris; ++i)
          for (j = 1; j <= n_suites; ++j) emit(uris[i], suites[j], components, keyring)
      }
      in_stanza = 0; types = ""; uri_list = ""; suite_list = ""; components = ""; signed_by = ""; enabled = ""
    }
    FNR == 1 { flush(); deb822 = (FILENAME ~ /\.sources$/) }
    /^[ \t]*#/ { next }
    deb822 && /^[ \t]*$/ { flush(); next }
    deb822 && /^[ \t]/ { next }  # a continued field: only an inline key block continues
    deb822 {
      colon = index($0, ":")
      if (colon == 0) next
      key = tolower(trim(substr($0, 1, colon - 1)))
      value = trim(substr($0, colon + 1))
      in_stanza = 1
      if (key == "types") types = value
      else if (key == "uris") uri_list = value
      else if (key == "suites") suite_list = value
      else if (key == "components") components = value
      else if (key == "signed-by") signed_by = value
      else if (key == "enabled") enabled = value
      next
    }
    $1 == "deb" {
      line = $0
      sub(/[ \t]#.*$/, "", line)
      options = ""
      if (match(line, /\[[^]]*\]/)) {
        options = substr(line, RSTART + 1, RLENGTH - 2)
        line = substr(line, 1, RSTART - 1) " " substr(line, RSTART + RLENGTH)
      }
      keyring = ""
      n = split(options, option, /[ \t]+/)
      for (i = 1; i <= n; ++i)
        if (tolower(substr(option[i], 1, 10)) == "signed-by=") keyring = substr(option[i], 11)
      if (keyring !~ /^\//) keyring = ""
      $0 = line
      components = ""
      for (i = 4; i <= NF; ++i) components = components (i > 4 ? " " : "") $i
      emit($2, $3, components, keyring)
    }
    END { flush() }
  ' "${files[@]}"
}

# Prints the bookworm-backports line to add, nothing if a source already serves it; fails if no
# source serves bookworm main to take the mirror from.
backports_source() {
  local sources
  sources=$(apt_sources)
  if awk -F'\t' '$2 == "bookworm-backports" { found = 1 } END { exit !found }' <<<"$sources"; then
    return 0
  fi
  local uri keyring
  IFS=$'\t' read -r uri keyring < <(awk -F'\t' '
    $2 == "bookworm" && (" " $3 " ") ~ / main / { print $1 "\t" $4; exit }' <<<"$sources") || true
  if [ -z "${uri:-}" ]; then
    echo "install-deps.sh: no apt source serves bookworm main; add bookworm-backports by hand" >&2
    return 1
  fi
  echo "deb ${keyring:+[signed-by=$keyring] }$uri bookworm-backports main"
}

if [ "${1:-}" = "--backports-source" ]; then
  apt_root="${VELMO_APT_ROOT:-}"
  backports_source
  exit
fi

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
apt_get=("${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=120)

packages=(
  build-essential cmake ninja-build pkg-config git python3
  libsodium-dev libcurl4-openssl-dev libboost1.81-dev nlohmann-json3-dev libsimdjson-dev
  libbrotli-dev libicu-dev libssl-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev
  libnotify-dev libsecret-1-dev libxtst-dev polkitd
  libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev
  xvfb xauth dbus dbus-x11 gnome-keyring dunst minisign openssl chromium nginx
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
for p in libsqlcipher-dev sqlcipher; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done

[ ${#missing[@]} -eq 0 ] && exit 0

line=$(backports_source)
if [ -n "$line" ]; then
  echo "$line" | "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/bookworm-backports.list >/dev/null
fi
"${apt_get[@]}" update -q
"${apt_get[@]}" install -y -q --no-install-recommends "${packages[@]}"
# Backports only for SQLCipher: with -t on a wider line it would also replace curl and others.
"${apt_get[@]}" install -y -q --no-install-recommends -t bookworm-backports libsqlcipher-dev sqlcipher
