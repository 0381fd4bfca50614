#!/usr/bin/env bash
# Installs what the build needs: Debian packages (scripts/packages.txt), the two prebuilt native
# libraries from npm (package-lock.json) and the front end's packages
# (desktop/frontend/package-lock.json). Idempotent and quiet when all is present.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

mapfile -t wanted < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' scripts/packages.txt)
missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$pkg")
done
# Some machines bring npm with their own Node.js build; Debian's npm is only needed where none is.
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm ci for a folder's lock, only when the lock file changed since the last install there.
npm_ci() { # DIR WHAT
  local stamp=$1/node_modules/.orvanta-lock.sha256 want
  want=$(sha256sum "$1/package-lock.json" | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    echo "setup: installing $2"
    # onnxruntime-node's install script downloads at install time; the shared library ships in the package.
    # The front end's build tools are development packages: installed also where NODE_ENV=production.
    (cd "$1" && ONNXRUNTIME_NODE_INSTALL=skip npm ci --include=dev --no-audit --no-fund --loglevel=error)
    echo "$want" > "$stamp"
  fi
}
npm_ci . "npm packages"
# The front end's build and test tools (Vite, Svelte, Tailwind CSS, Vitest) and its fonts.
npm_ci desktop/frontend "the front end's npm packages"
