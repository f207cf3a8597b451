#!/usr/bin/env bash
# Installs every Debian package the build, the application and the tests need,
# in one apt-get call, and only when something is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # libraries of the stack
  libboost1.81-dev libcurl4-openssl-dev nlohmann-json3-dev libexpat1-dev
  libssl-dev libsodium-dev libargon2-dev libssh2-1-dev zlib1g-dev libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libbrotli-dev libglib2.0-dev libarchive-dev
  # the drives' presenter in the file manager
  fuse3 libfuse3-dev
  # the MIME database GIO reads content types from (which files could run)
  shared-mime-info
  # the page draws file-kind glyphs as emoji
  fonts-noto-color-emoji
  libx11-dev libxtst-dev
  libgtest-dev libgmock-dev
  # real peers and clients used by the tests
  apache2 rclone vsftpd python3-pyftpdlib openssh-server openssh-client python3-asyncssh python3-cryptography
  litmus cadaver curl gnome-keyring dbus dbus-x11 libsecret-tools xvfb xauth
  attr procps imagemagick openssl minisign
  # the page's browser tests (playwright-core comes from the npm registry)
  nodejs chromium
  # a real OpenStack Swift cluster (the Keystone in front of it is a test stand-in)
  swift-proxy swift-account swift-container swift-object memcached eatmydata
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# npm: Debian's own package, unless the installed nodejs already carries one
# (a nodejs build from elsewhere that bundles npm conflicts with Debian's npm).
if ! command -v npm >/dev/null 2>&1 && ! dpkg-query -W -f='${Status}' npm 2>/dev/null | grep -q 'install ok installed'; then
  missing+=(npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}" >&2
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
