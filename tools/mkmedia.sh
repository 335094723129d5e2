#!/usr/bin/env bash
# Release media from build/korvandell.bin and build/BOOTX64.EFI, all written
# to the build folder:
#   korvandell.img       1.44 MB floppy image
#   korvandell-usb.img   disk image for a USB stick (dd it): MBR, one FAT32
#                        partition with SYSLINUX for BIOS, the image itself as
#                        EFI/BOOT/BOOTIA32.EFI for 32-bit UEFI and the 64-bit
#                        entry as EFI/BOOT/BOOTX64.EFI, with its options file
#   korvandell.iso       ISO with GRUB for BIOS and an EFI El Torito image
#                        holding the same EFI/BOOT folder; also a hybrid disk
#                        image (the EFI image is its second partition)
set -euo pipefail
BUILD=${1:-build}
IMG=$BUILD/korvandell.bin
EFI64=$BUILD/BOOTX64.EFI
for f in "$IMG" "$EFI64"; do
  [ -f "$f" ] || { echo "mkmedia: $f missing (run make)" >&2; exit 1; }
done
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

# The options BOOTX64.EFI reads when the firmware passes none: the shipped
# file holds only comments.
OPTIONS=$TMP/cmdline.txt
cat > "$OPTIONS" <<'TXT'
# Boot options for Korvandell started by 64-bit UEFI firmware
# (EFI/BOOT/BOOTX64.EFI), used when the firmware passes none.
# Put the words on any line, for example:
#   console=ttyS0,115200
#   log=ttyS0,115200 maxpasses=1 screen.mode=1024x768
# Lines starting with # are comments.
TXT

# EFI/BOOT of a FAT volume: both UEFI programs and the options file.
efi_boot_folder() {
  mmd -i "$1" ::/EFI ::/EFI/BOOT
  mcopy -i "$1" "$IMG" ::/EFI/BOOT/BOOTIA32.EFI
  mcopy -i "$1" "$EFI64" ::/EFI/BOOT/BOOTX64.EFI
  mcopy -i "$1" "$OPTIONS" ::/EFI/BOOT/cmdline.txt
}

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
efi_boot_folder "$PART"
syslinux --offset $((OFFSET_SECTORS * 512)) --install "$DISK"

# ISO: GRUB for BIOS machines (El Torito and the hybrid MBR), and for UEFI
# an El Torito image of a small FAT volume with EFI/BOOT, which is also the
# hybrid disk's second partition (type 0xEF) for the ISO written to a stick.
ISODIR=$TMP/iso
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
ESP=$TMP/efi.img
ESP_KB=$(( ( $(stat -c %s "$IMG") + $(stat -c %s "$EFI64") ) / 1024 + 512 ))
mkfs.fat -n KVEFI -C "$ESP" "$ESP_KB" >/dev/null
efi_boot_folder "$ESP"
grub-mkrescue -d /usr/lib/grub/i386-pc -o "$BUILD/korvandell.iso" "$ISODIR" \
  -append_partition 2 0xef "$ESP" -eltorito-alt-boot -e --interval:appended_partition_2:all:: -no-emul-boot \
  >/dev/null 2>&1
echo "media: $BUILD/korvandell.img $DISK $BUILD/korvandell.iso"
