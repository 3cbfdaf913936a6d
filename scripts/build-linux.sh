#!/usr/bin/env bash
# Builds the Linux x86-64 agent and packs it for Debian 12 users:
#   dist/om-docdb-control_<version>_amd64.deb
# holding the agent (stripped) in /usr/bin, its manual page, and under
# /usr/share/doc/om-docdb-control/ the README (compressed), the changelog and the copyright file
# (the program's usage terms and the licences of the libraries compiled into it). The package
# depends on the packages of the shared libraries the agent links, as dpkg-shlibdeps finds them.
# lintian checks it where lintian is installed (the script does not install it: with its Perl
# modules it is about 125 packages).
#   scripts/build-linux.sh [build folder, default build]
# A build folder already configured (the release build of scripts/test.sh) is used as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}

if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOM_WERROR=ON -DOM_BUILD_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" >/dev/null
fi
cmake --build "$dir" -j "$(nproc)" --target om-docdb-control
agent=$dir/agents/om-docdb-control/om-docdb-control

package=om-docdb-control
version=$(sed -n 's/^project(om-docdb-control VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=dist/${package}_${version}_amd64.deb
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
doc=$root/usr/share/doc/$package
umask 022
mkdir -p "$root/DEBIAN" "$root/usr/bin" "$root/usr/share/man/man1" "$doc"

# The shipped agent carries no debug information (as dh_strip leaves it); the build folder keeps
# the one that has it, for turning the addresses of a PANIC line into functions and lines.
strip --strip-unneeded --remove-section=.comment --remove-section=.note \
  -o "$root/usr/bin/$package" "$agent"
chmod 0755 "$root/usr/bin/$package"
# Debian keeps documents compressed (all but the copyright file), without a time stamp so that
# two builds of one version give the same bytes.
gzip -9n <README.md >"$doc/README.md.gz"
date=$(date -R -d "@$(git log -1 --format=%ct 2>/dev/null || date +%s)")
printf '%s (%s) stable; urgency=medium\n\n  * Release %s.\n\n -- Ombrix <support@ombrix.com>  %s\n' \
  "$package" "$version" "$version" "$date" | gzip -9n >"$doc/changelog.gz"

# The manual page: what --help prints, under the sections a reader of man pages looks for.
{
  printf '.TH OM-DOCDB-CONTROL 1 "%s" "%s %s" "Ombrix agents"\n' \
    "$(date -u -d "$date" +%Y-%m-%d)" "$package" "$version"
  printf '.SH NAME\n%s \\- attach an Amazon DocumentDB cluster to the Ombrix monitoring service\n' "$package"
  printf '.SH SYNOPSIS\n.B %s\n.BI \\-\\-host\\-id= ID\n.BI \\-\\-api\\-token= TOKEN\n[\\fIOPTION\\fR]...\n' "$package"
  printf '.SH DESCRIPTION\nPolls the cluster through the AWS DocumentDB API, registers its instances as hosts of the\n'
  printf 'service with the agents that watch them, keeps their shared credentials in step and reports\n'
  printf 'the cluster'"'"'s settings, tags and status changes. It runs until it is stopped by a signal.\n'
  printf '.SH OPTIONS\n.nf\n'
  AWS_EC2_METADATA_DISABLED=true "$root/usr/bin/$package" --help 2>&1 | sed -e 's/\\/\\e/g' -e 's/^[.'"'"']/\\\&&/'
  printf '.fi\n.SH SEE ALSO\n/usr/share/doc/%s/README.md.gz\n' "$package"
} | gzip -9n >"$root/usr/share/man/man1/$package.1.gz"

# The copyright file in Debian's machine-readable form: the program's own terms, then the
# licences of the header-only libraries compiled into it. The shared libraries it loads come
# with their own packages and copyright files.
paragraph() {  # <license text on standard input>: a field's continuation lines
  sed -e 's/^$/./' -e 's/^/ /'
}
standalone_licence() {  # <DEP-5 file> <licence name>: the text of its stand-alone licence paragraph
  awk -v name="$2" 'on && /^ / { print; next } on { exit }
    $0 == "License: " name && fresh { on = 1 } { fresh = ($0 == "") }' "$1"
}
{
  printf 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n'
  printf 'Upstream-Name: %s\nUpstream-Contact: Ombrix <support@ombrix.com>\n\n' "$package"
  printf 'Files: *\nCopyright: Ombrix\nLicense: Ombrix-proprietary\n'
  AWS_EC2_METADATA_DISABLED=true "$root/usr/bin/$package" --license | paragraph
  printf 'Comment: The program has compiled into it parts of Boost (Asio, Beast and the libraries they\n'
  printf ' use), under the Boost Software License 1.0, and JSON for Modern C++ (nlohmann/json, Copyright\n'
  printf ' 2013-2022 Niels Lohmann), under the Expat licence; both texts follow.\n\n'
  printf 'License: BSL-1.0\n'
  standalone_licence /usr/share/doc/libboost1.74-dev/copyright BSL-1.0
  printf '\nLicense: Expat\n'
  standalone_licence /usr/share/doc/nlohmann-json3-dev/copyright Expat
} >"$doc/copyright"
chmod 0644 "$doc/copyright"
if ! grep -q 'Boost Software License' "$doc/copyright" ||
  ! grep -q 'Permission is hereby granted' "$doc/copyright"; then
  echo "build-linux: a library licence text was not found" >&2
  exit 1
fi

# Dependencies from the shared libraries the agent links (none when it links them statically).
mkdir -p "$work/src/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: amd64\n' "$package" "$package" >"$work/src/debian/control"
depends=$(cd "$work/src" && dpkg-shlibdeps -O "$root/usr/bin/$package" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
{
  printf 'Package: %s\nVersion: %s\nArchitecture: amd64\n' "$package" "$version"
  printf 'Maintainer: Ombrix <support@ombrix.com>\n'
  printf 'Installed-Size: %s\n' "$(du -sk --exclude=DEBIAN "$root" | cut -f1)"
  [ -n "$depends" ] && printf 'Depends: %s\n' "$depends"
  printf 'Section: admin\nPriority: optional\n'
  printf 'Description: Ombrix control agent for Amazon DocumentDB clusters\n'
  printf ' Attaches one Amazon DocumentDB cluster to the Ombrix database-monitoring\n'
  printf ' service: registers every instance of the cluster as a host of the service\n'
  printf ' with the agents that watch it, keeps the shared login settings of the\n'
  printf ' instances in step and reports the cluster'"'"'s settings, tags and status\n'
  printf ' changes. Normally started and restarted by the Ombrix supervisor.\n'
} >"$root/DEBIAN/control"

mkdir -p dist
rm -f "$deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "build-linux: $deb"
dpkg-deb -f "$deb" Depends | sed 's/^/build-linux: depends on /'
if command -v lintian >/dev/null 2>&1; then
  lintian --fail-on error,warning "$deb"
  echo "build-linux: lintian found nothing"
else
  echo "build-linux: lintian is not installed; the package is not checked by it"
fi
