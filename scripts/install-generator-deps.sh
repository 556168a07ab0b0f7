#!/usr/bin/env bash
# Installs what the emoji catalogue generator (tools/emoji/) needs: rsvg-convert from Debian and the
# pinned npm packages. Building and testing the project never need this; only regenerating the
# committed catalogue data, pictures and licence texts does.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # emoji generator (not needed to build)
  librsvg2-bin nodejs npm
)
missing=()
for p in "${packages[@]}"; do
  case "$p" in
    nodejs) command -v node >/dev/null && continue ;;
    npm) command -v npm >/dev/null && continue ;;
  esac
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "install-generator-deps: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
(cd tools/emoji && npm ci --no-audit --no-fund)
