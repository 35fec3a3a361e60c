#!/usr/bin/env bash
# Fetches a Debian source package by name and prints the folder it is
# unpacked in (Debian's patches applied), for the scripts that build what
# Debian ships only as source (the FIPS provider, the Windows libraries).
#   tools/debian-source.sh PACKAGE          the newest version the archives serve
#   tools/debian-source.sh --cache          prints the cache folder and exits
# Everything lives in the cache folder, $KOVRA_CACHE or
# /var/cache/kovra-build: the apt state for the source entries, and each
# unpacked version under src/PACKAGE_VERSION/. An unpacked version is used
# again as long as the archives offer nothing newer; without the archives
# the newest unpacked version is used, with a warning.
#
# The source entries are derived, at each run, from this machine's own apt
# entries: the same archives, suites and components, with deb-src as their
# type. They are kept in the cache folder with an apt state of their own,
# so the machine's apt configuration is never changed.
set -euo pipefail

cache="${KOVRA_CACHE:-/var/cache/kovra-build}"
if [[ "${1:-}" == "--cache" ]]; then
  echo "$cache"
  exit 0
fi
package="${1:?usage: tools/debian-source.sh PACKAGE}"
[[ "$package" =~ ^[a-z0-9][a-z0-9.+-]+$ ]] || { echo "debian-source: not a package name: $package" >&2; exit 2; }

apt_dir="$cache/apt"
mkdir -p "$apt_dir/sources" "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$cache/src"
# One fetch at a time: two builds may want the same source.
exec 9>"$cache/.lock"
flock 9

# deb822 files (.sources): each stanza whose Types name deb becomes a
# deb-src stanza with the same fields. One-line files (.list, and the main
# sources.list): each "deb" line becomes a "deb-src" line. Other types and
# disabled files (any other ending) are left out.
derive_entries() {
  local out="$apt_dir/sources"
  rm -f "$out"/*
  local file n=0
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$file" ]] || continue
    n=$((n + 1))
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         {
           keep = 0; text = ""
           count = split($0, lines, "\n")
           for (i = 1; i <= count; i++) {
             line = lines[i]
             if (line ~ /^#/) continue
             if (line ~ /^Types:/) {
               if (line ~ /[ \t]deb([ \t]|$)/) keep = 1
               line = "Types: deb-src"
             }
             if (line ~ /^Enabled:[ \t]*no/) keep = 0
             text = text line "\n"
           }
           if (keep) printf "%s\n", text
         }' "$file" >"$out/$n.sources"
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f "$file" ]] || continue
    n=$((n + 1))
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$file" >"$out/$n.list"
  done
  if ! grep -qs '^deb-src\|^Types: deb-src' "$out"/*; then
    echo "debian-source: this machine's apt configuration names no archive" >&2
    exit 1
  fi
}

apt_options=(
  -o "Dir::Etc::SourceList=/dev/null"
  -o "Dir::Etc::SourceParts=$apt_dir/sources"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir"
  -o "Dir::Cache::archives=$apt_dir/archives"
  -o "APT::Sandbox::User=root"
  -o "Acquire::Retries=2"
)

# The newest unpacked version of the package, if any.
newest_unpacked() {
  local dir best="" best_version="" version
  for dir in "$cache/src/${package}_"*/; do
    [[ -f "$dir/.complete" ]] || continue
    version=${dir%/}
    version=${version##*/"${package}"_}
    if [[ -z "$best" ]] || dpkg --compare-versions "$version" gt "$best_version"; then
      best=$dir best_version=$version
    fi
  done
  [[ -n "$best" ]] && cat "$best/.complete"
}

derive_entries
if ! apt-get "${apt_options[@]}" -qq update >"$apt_dir/update.log" 2>&1; then
  if newest_unpacked; then
    echo "debian-source: the archives cannot be read (see $apt_dir/update.log); using the unpacked $package above" >&2
    exit 0
  fi
  cat "$apt_dir/update.log" >&2
  exit 1
fi

# Every version the archives list, newest first. A mirror may list a
# version whose files it does not hold (seen with security updates), so
# each is tried in turn.
mapfile -t versions < <(apt-cache "${apt_options[@]}" showsrc "$package" 2>/dev/null |
  awk -v p="$package" '/^Package: / { ours = ($2 == p) } ours && /^Version: / { print $2 }' |
  sort -u | sort -r -V)
if ((${#versions[@]} == 0)); then
  echo "debian-source: the archives hold no source package $package" >&2
  exit 1
fi
# sort -V is close to Debian's order, not equal to it: settle it properly.
for ((i = 1; i < ${#versions[@]}; i++)); do
  for ((j = i; j > 0; j--)); do
    dpkg --compare-versions "${versions[j]}" gt "${versions[j - 1]}" || break
    tmp=${versions[j]} versions[j]=${versions[j - 1]} versions[j - 1]=$tmp
  done
done

for version in "${versions[@]}"; do
  dir="$cache/src/${package}_$version"
  if [[ -f "$dir/.complete" ]]; then
    cat "$dir/.complete"
    exit 0
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  if ! (cd "$dir" && apt-get "${apt_options[@]}" -q source --download-only "$package=$version") \
    >"$dir/fetch.log" 2>&1; then
    echo "debian-source: $package $version is listed but not served; trying an older version" >&2
    rm -rf "$dir"
    continue
  fi
  dsc=$(find "$dir" -maxdepth 1 -name '*.dsc' | head -n 1)
  # apt checked each file against the archive's signed index; dpkg-source
  # checks them against the .dsc again (the uploader's key is not on this
  # machine, which it only warns about).
  (cd "$dir" && dpkg-source -x "$dsc" unpacked) >"$dir/unpack.log" 2>&1 || {
    cat "$dir/unpack.log" >&2
    exit 1
  }
  echo "$dir/unpacked" >"$dir/.complete"
  echo "debian-source: $package $version unpacked in $dir/unpacked" >&2
  cat "$dir/.complete"
  exit 0
done
echo "debian-source: no version of $package could be fetched" >&2
if newest_unpacked; then
  echo "debian-source: using the unpacked $package above" >&2
  exit 0
fi
exit 1
