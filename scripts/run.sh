#!/usr/bin/env bash
# Builds the image and boots it in QEMU: in a window when there is a display,
# otherwise on this terminal through the serial line (the program mirrors
# its screen there and takes keys from it). Extra arguments are boot options,
# e.g. scripts/run.sh nopause testlist=0,4,5; the machine's memory and CPUs
# come from the environment: KV_MEM=4G KV_SMP=4 scripts/run.sh (default 1G
# and 2). KV_SERIAL=1 uses the serial line even with a display. Ctrl-A X
# ends QEMU.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
make -j"$(nproc)" image
MEM=${KV_MEM:-1G}
SMP=${KV_SMP:-2}
OPTS="$*"
ARGS=(-accel tcg -machine pc -m "$MEM" -smp "$SMP" -kernel build/korvandell.bin -no-reboot)
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${KV_SERIAL:-}" ]; then
  exec qemu-system-x86_64 "${ARGS[@]}" -serial mon:stdio -append "$OPTS"
else
  exec qemu-system-x86_64 "${ARGS[@]}" -display none -serial mon:stdio -append "console=ttyS0,115200 $OPTS"
fi
