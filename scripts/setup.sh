#!/usr/bin/env bash
# Installs, from Debian packages, what building the image, its media and
# running every test need. Does nothing when all of it is there already.
set -euo pipefail

PACKAGES=(
  build-essential g++ gcc-multilib g++-multilib clang lld binutils cmake make libgtest-dev
  python3 python3-pytest python3-pytest-xdist python3-serial python3-pyte python3-rich
  qemu-system-x86 ovmf ovmf-ia32 seabios ipxe-qemu
  grub-pc-bin grub-efi-ia32-bin grub-common xorriso
  mtools dosfstools fdisk exfatprogs ntfs-3g syslinux syslinux-common isolinux sbsigntool
  acpica-tools console-setup-linux
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
