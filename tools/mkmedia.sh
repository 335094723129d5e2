#!/usr/bin/env bash
# Release media from build/korvandell.bin, all written to the build folder:
#   korvandell.img       1.44 MB floppy image
#   korvandell-usb.img   disk image for a USB stick (dd it): MBR, one FAT32
#                        partition with SYSLINUX for BIOS and the image itself
#                        as EFI/BOOT/BOOTIA32.EFI for 32-bit UEFI
#   korvandell.iso       GRUB ISO (BIOS and 32-bit UEFI), also a hybrid disk image
set -euo pipefail
BUILD=${1:-build}
IMG=$BUILD/korvandell.bin
[ -f "$IMG" ] || { echo "mkmedia: $IMG missing (run make)" >&2; exit 1; }

# Floppy.
cp "$IMG" "$BUILD/korvandell.img"
truncate -s 1474560 "$BUILD/korvandell.img"

# USB disk image: 64 MiB, partition 1 from 1 MiB.
DISK=$BUILD/korvandell-usb.img
OFFSET_SECTORS=2048
rm -f "$DISK"
truncate -s 64M "$DISK"
/usr/bin/python3 - "$DISK" "$OFFSET_SECTORS" <<'PY'
import struct, sys
path, start = sys.argv[1], int(sys.argv[2])
size = 64 * 2048 - start
with open(path, 'r+b') as f:
    mbr = bytearray(512)
    with open('/usr/lib/syslinux/mbr/mbr.bin', 'rb') as m:
        code = m.read(440)
    mbr[:len(code)] = code
    # One active FAT32 (LBA) partition; CHS fields saturated as for large disks.
    mbr[446:462] = struct.pack('<B3sB3sII', 0x80, b'\xfe\xff\xff', 0x0C, b'\xfe\xff\xff', start, size)
    mbr[510:512] = b'\x55\xaa'
    f.write(mbr)
PY
mkfs.fat -F 32 -n KORVANDELL --offset "$OFFSET_SECTORS" "$DISK" $(( (64 * 1024) - OFFSET_SECTORS / 2 )) >/dev/null
PART="$DISK@@$((OFFSET_SECTORS * 512))"
cat > "$BUILD/syslinux.cfg" <<'CFG'
DEFAULT korvandell
PROMPT 0
TIMEOUT 0
LABEL korvandell
  LINUX /korvandell.bin
CFG
mcopy -i "$PART" "$IMG" ::/korvandell.bin
mcopy -i "$PART" "$BUILD/syslinux.cfg" ::/syslinux.cfg
mmd -i "$PART" ::/EFI ::/EFI/BOOT
mcopy -i "$PART" "$IMG" ::/EFI/BOOT/BOOTIA32.EFI
syslinux --offset $((OFFSET_SECTORS * 512)) --install "$DISK"

# GRUB ISO.
ISODIR=$(mktemp -d)
trap 'rm -rf "$ISODIR"' EXIT
mkdir -p "$ISODIR/boot/grub"
cp "$IMG" "$ISODIR/boot/korvandell.bin"
cat > "$ISODIR/boot/grub/grub.cfg" <<'CFG'
set timeout=3
menuentry "Korvandell" {
  linux /boot/korvandell.bin
}
menuentry "Korvandell, serial console on COM1" {
  linux /boot/korvandell.bin console=ttyS0,115200
}
CFG
grub-mkrescue -o "$BUILD/korvandell.iso" "$ISODIR" >/dev/null 2>&1
echo "media: $BUILD/korvandell.img $DISK $BUILD/korvandell.iso"
