// What the image's entry code (boot/startup.S) defines and the fuzz targets'
// whole-program link needs: the boot parameters pointer (none on the host)
// and the initial page tables. The test binaries bring their own doubles.
#include <stdint.h>

#include "boot/boot.h"
#include "boot/boot_params.h"

extern "C" {
uintptr_t boot_params_addr = 0;
alignas(4096) uint64_t pml4[512];
alignas(4096) uint64_t pdp[512];
alignas(4096) uint64_t pd0[512], pd1[512], pd2[512], pd3[512];
// The CPU stacks after the image: CPU 0's 16 KiB, then 2 KiB per CPU.
alignas(4096) char _stacks[0x3800 + 512 * 0x800];
}
