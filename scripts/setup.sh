#!/usr/bin/env bash
# Installs everything the build, the tests and the local run need. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache clang-14 clang-format libclang-rt-14-dev
  libboost-dev libssl-dev zlib1g-dev nlohmann-json3-dev libpugixml-dev libre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  tinyproxy microsocks openssl ca-certificates procps psmisc
  protobuf-compiler golang-go golang-github-google-pprof-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# tinyproxy and microsocks are started by the tests themselves; the packaged services stay off.
if command -v systemctl >/dev/null 2>&1; then
  systemctl disable --now tinyproxy >/dev/null 2>&1 || true
fi
pkill -x tinyproxy >/dev/null 2>&1 || true

# moto's server (the AWS stand-in) runs on the machine's Python.
if ! python3 -c 'import moto.server' >/dev/null 2>&1; then
  echo "setup: moto's server is missing from python3; install it with: python3 -m pip install 'moto[server]'" >&2
  exit 1
fi
echo "setup: ok"
