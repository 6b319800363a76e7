#!/usr/bin/env bash
# Installs the Debian packages qvagent needs to build, test, lint, package and
# run its demo, and the browser driver of the enrollment page test (tests/browser).
# Idempotent: quiet and quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ pkg-config ccache
  clang-14 libclang-rt-14-dev lld-14 clang-format-14 clang-tidy-22
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  cups-daemon cups-client
  openprinting-ppds printer-driver-postscript-hp
  curl iproute2 iptables procps stress-ng
  libglib2.0-bin libglib2.0-dev dbus-daemon libgnustep-gui-dev xvfb xfce4-panel imagemagick xdg-utils desktop-file-utils python3
  chromium
  dpkg-dev file lintian adduser
)
# Node.js may come from elsewhere than Debian; only a machine without it gets Debian's.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -qx 'install ok installed' || missing+=("$p")
done
# playwright-core as the lock file pins it; it downloads no browser of its own.
install_browser_driver() {
  local lock=tests/browser/package-lock.json installed=tests/browser/node_modules/.package-lock.json
  if [ ! -e "$installed" ] || [ "$lock" -nt "$installed" ]; then
    echo "setup: installing the browser test driver" >&2
    npm ci --prefix tests/browser --no-audit --no-fund >&2
  fi
}

if [ ${#missing[@]} -eq 0 ]; then
  install_browser_driver
  exit 0
fi

if [ "$(id -u)" != 0 ]; then
  echo "setup: missing packages (${missing[*]}); run this script as root" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}" >&2
# Keep package scripts from starting the system's own cupsd: tests run a private one.
made_policy=
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  made_policy=1
fi
trap '[ -n "$made_policy" ] && rm -f /usr/sbin/policy-rc.d' EXIT

apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=600 "$@"; }
apt_get update >&2
apt_get install -y --no-install-recommends "${missing[@]}" >&2
install_browser_driver
