#!/usr/bin/env bash
# Installs every Debian package and npm package the project needs.
# Runs apt-get update only when something is missing, so a ready machine pays nothing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"

mapfile -t wanted < <(cat "$here"/deps/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
missing=()
# Node.js usually comes with the machine (with its own npm); Debian's is the fallback.
command -v npm >/dev/null 2>&1 || wanted+=(nodejs npm)
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 update
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
fi

# npm packages for the page and window tests (playwright-core drives Debian's chromium;
# selenium-webdriver talks to WebKitWebDriver). No browser download is needed.
if [ -f "$root/package.json" ]; then
  if [ ! -d "$root/node_modules" ] || [ "$root/package.json" -nt "$root/node_modules" ] || \
     { [ -f "$root/package-lock.json" ] && [ "$root/package-lock.json" -nt "$root/node_modules" ]; }; then
    (cd "$root" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund)
    touch "$root/node_modules"
  fi
fi
