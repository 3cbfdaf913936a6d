#!/usr/bin/env bash
# Installs what the Windows x86-64 build needs: the MinGW-w64 cross compiler (posix threads), wine
# to run the results, and a static sysroot of the libraries Debian does not ship for MinGW
# (OpenSSL, RE2, pugixml, GoogleTest), built from Debian's own pinned sources. The sysroot is
# cached on the machine by version, so a second run only checks stamps. Safe to run again.
# Prints the sysroot's path as its last line.
#   scripts/setup-windows.sh
#   OM_MINGW_CACHE=/some/dir scripts/setup-windows.sh     (cache root, default ~/.cache/om-docdb-control)
set -euo pipefail
cd "$(dirname "$0")/.."

# Pinned to the main archive: the security archive's source files are not reachable here.
openssl_v=3.0.20-1~deb12u2
re2_v=20220601+dfsg-1
pugixml_v=1.13-0.2
gtest_v=1.12.1-0.2
# Bumped whenever the way a library is configured below changes, so an old cache is not reused.
recipe=r1

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  libz-mingw-w64-dev wine wine64 dpkg-dev unicode-data perl python3 cmake ninja-build zip
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# `apt-get source` needs a deb-src entry for bookworm main, with the URIs the machine already uses.
src_list=/etc/apt/sources.list.d/om-debian-src.sources
need_update=0
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src .* bookworm main' /etc/apt/sources.list; then
  uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  [ -n "$uri" ] || uri=http://deb.debian.org/debian
  printf 'Types: deb-src\nURIs: %s\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$uri" | $SUDO tee "$src_list" >/dev/null
  need_update=1
fi
if ((${#missing[@]})) || [ "$need_update" = 1 ]; then
  echo "setup-windows: installing ${missing[*]:-(source list only)}" >&2
  $SUDO apt-get update -qq
  ((${#missing[@]})) && $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

gcc_v=$(x86_64-w64-mingw32-g++-posix -dumpfullversion)
cache=${OM_MINGW_CACHE:-$HOME/.cache/om-docdb-control}
key="gcc-$gcc_v.openssl-$openssl_v.re2-$re2_v.pugixml-$pugixml_v.gtest-$gtest_v.$recipe"
prefix=$cache/mingw-sysroot/${key//\~/_}
work=$cache/mingw-src
mkdir -p "$prefix" "$work"
jobs=$(nproc)
# Long library builds run at a low priority so other work on the machine keeps its share.
run() { nice -n 10 "$@"; }

fetch() {  # <source package> <version>: unpacks Debian's source (patched) in a fresh folder, prints it
  local dir=$work/$1-$2
  rm -rf "$dir" && mkdir -p "$dir"
  (cd "$dir" && apt-get source -qq --only-source "$1=$2" >/dev/null 2>&1) || {
    echo "setup-windows: apt-get source $1=$2 failed" >&2
    exit 1
  }
  find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n 1
}

cmake_cross=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_SYSTEM_NAME=Windows
  -DCMAKE_C_COMPILER=x86_64-w64-mingw32-gcc-posix -DCMAKE_CXX_COMPILER=x86_64-w64-mingw32-g++-posix
  -DCMAKE_RC_COMPILER=x86_64-w64-mingw32-windres -DCMAKE_FIND_ROOT_PATH="$prefix"
  -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_LIBDIR=lib)

build_openssl() {
  local src
  src=$(fetch openssl "$openssl_v")
  # Only libssl and libcrypto are built (the programs race the libraries in one make). Whatever the
  # agent never reaches is configured out: it needs TLS 1.2/1.3 with the default providers,
  # SHA-256, HMAC, MD5 and the X.509 store.
  (cd "$src" && run ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- --prefix="$prefix" \
    --libdir=lib no-shared no-tests no-engine no-legacy no-module no-dso no-dtls no-ssl3 \
    no-comp no-srtp no-sctp no-gost no-idea no-mdc2 no-rc5 no-camellia no-seed no-aria no-sm2 no-sm3 \
    no-sm4 no-whirlpool no-cmp no-ts no-cms no-ct no-srp no-ui-console >/dev/null &&
    run make -s -j "$jobs" build_libs >/dev/null &&
    run make -s install_dev >/dev/null)
}

build_re2() {
  local src
  src=$(fetch re2 "$re2_v")
  # Debian's source drops the generated tables; they are made again from the unicode-data package.
  (cd "$src" && make -s REBUILD_TABLES=1 re2/perl_groups.cc re2/unicode_casefold.cc re2/unicode_groups.cc >/dev/null)
  run cmake -S "$src" -B "$src/build" "${cmake_cross[@]}" -DRE2_BUILD_TESTING=OFF >/dev/null
  run cmake --build "$src/build" -j "$jobs" >/dev/null
  cmake --install "$src/build" >/dev/null
  # RE2's CMake install writes no pkg-config file; the project finds RE2 through one.
  mkdir -p "$prefix/lib/pkgconfig"
  printf 'prefix=%s\nlibdir=${prefix}/lib\nincludedir=${prefix}/include\n\nName: re2\nDescription: RE2 regular expressions\nVersion: %s\nLibs: -L${libdir} -lre2\nCflags: -I${includedir}\n' \
    "$prefix" "${re2_v%%+*}" >"$prefix/lib/pkgconfig/re2.pc"
}

build_pugixml() {
  local src
  src=$(fetch pugixml "$pugixml_v")
  run cmake -S "$src" -B "$src/build" "${cmake_cross[@]}" -DPUGIXML_BUILD_TESTS=OFF >/dev/null
  run cmake --build "$src/build" -j "$jobs" >/dev/null
  cmake --install "$src/build" >/dev/null
}

build_gtest() {
  local src
  src=$(fetch googletest "$gtest_v")
  run cmake -S "$src" -B "$src/build" "${cmake_cross[@]}" -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF >/dev/null
  run cmake --build "$src/build" -j "$jobs" >/dev/null
  cmake --install "$src/build" >/dev/null
}

for lib in openssl re2 pugixml gtest; do
  stamp=$prefix/.done-$lib
  [ -f "$stamp" ] && continue
  echo "setup-windows: building $lib for MinGW into $prefix" >&2
  t0=$SECONDS
  "build_$lib"
  echo "setup-windows: $lib took $((SECONDS - t0))s" >&2
  touch "$stamp"
  rm -rf "${work:?}"/"$lib"*
done
rm -rf "${work:?}"/googletest-* 2>/dev/null || true

# The header-only libraries (Boost, nlohmann JSON) are the build machine's own, seen through the
# sysroot so that the cross build finds them and nothing else of /usr/include.
mkdir -p "$prefix/include" "$prefix/share/cmake"
ln -sfn /usr/include/boost "$prefix/include/boost"
ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"
cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
echo "$prefix"
