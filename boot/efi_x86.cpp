// UEFI set-up on 32-bit firmware: runs on the boot CPU from the EFI entries,
// with the firmware's stack and page tables, before the image's relocation
// records are applied. It fills a boot parameters record (command line,
// framebuffer, memory map), leaves boot services and returns the record.
// The steps are those of boot/efi_setup.h; this file reads the firmware's
// 32-bit tables and calls its services.
#include <stdint.h>

#include "boot/boot.h"
#include "boot/boot_params.h"
#include "boot/efi.h"
#include "boot/efi_setup.h"
#include "platform/hw.h"

namespace {

// The fixed 32-bit underlying type matters because call() deduces its parameter types from the
// arguments: each of these values reaches the firmware as one four-byte stack slot.
enum : uint32_t {
    ALLOCATE_MAX_ADDRESS = 1,
    BY_PROTOCOL = 2,
};

// Table layouts (32-bit UEFI): byte offsets of the fields used.
enum : uint32_t {
    // Services follow a 24-byte table header as four-byte pointers, so the third boot service,
    // AllocatePages, is at 24 + 2 * 4 = 32.
    ST_CON_IN = 36, ST_CON_OUT = 44, ST_BOOT_SERVICES = 60,
    BS_ALLOCATE_PAGES = 32, BS_GET_MEMORY_MAP = 40, BS_ALLOCATE_POOL = 44, BS_FREE_POOL = 48,
    BS_HANDLE_PROTOCOL = 88, BS_LOCATE_HANDLE = 100, BS_EXIT_BOOT_SERVICES = 128,
    LI_LOAD_OPTIONS_SIZE = 24, LI_LOAD_OPTIONS = 28,
    CON_OUTPUT_STRING = 4, CON_READ_KEY = 4,
    GOP_QUERY_MODE = 0, GOP_SET_MODE = 4, GOP_MODE = 12,
    MODE_MAX_MODE = 0, MODE_MODE = 4, MODE_INFO = 8, MODE_FB_BASE = 16,
};

uint32_t at(uintptr_t table, uint32_t offset) { return *(volatile uint32_t *)(table + offset); }

uint32_t ptr(const void *p) { return (uint32_t)(uintptr_t)p; }

// Every UEFI service is cdecl with 32-bit arguments on i386.
template <typename... A>
uint32_t call(uintptr_t table, uint32_t offset, A... args)
{
    // The function type is built from the exact argument types. A uint64_t would fill two stack
    // slots and shift every later argument, so callers narrow handles, sizes and addresses to 32
    // bits first.
    typedef uint32_t (*fn)(A...);
    return ((fn)(uintptr_t)at(table, offset))(args...);
}

efi_mode_info read_mode_info(uintptr_t info) { return efi_read_mode_info((const uint8_t *)info); }

// The firmware access of boot/efi_setup.h for 32-bit firmware.
struct efi32_fw {
    // efi_set_screen_info divides the byte size of the handle buffer by this: 12 bytes make 3
    // handles.
    static constexpr uint32_t HANDLE_SIZE = 4;
    uintptr_t systab, boot, con_out, con_in;

    explicit efi32_fw(uintptr_t st)
        : systab(st), boot(at(st, ST_BOOT_SERVICES)), con_out(at(st, ST_CON_OUT)), con_in(at(st, ST_CON_IN))
    {
    }

    uint64_t systab_signature() { return *(volatile uint64_t *)systab; }
    void output_string(const uint16_t *text) { call(con_out, CON_OUTPUT_STRING, (uint32_t)con_out, ptr(text)); }
    uint32_t read_key()
    {
        // Room for the four-byte key record the firmware writes. The key itself is dropped, as
        // efi_wait_key looks only at the status.
        uint32_t key[1];
        return call(con_in, CON_READ_KEY, (uint32_t)con_in, ptr(key));
    }
    [[noreturn]] void halt()
    {
        for (;;) cpu_halt();
    }
    uint32_t handle_protocol(uint64_t handle, const efi_guid &guid, uint64_t *iface)
    {
        // The firmware stores a four-byte pointer, so it goes into a 32-bit local and is widened
        // afterwards. Passing iface itself would leave its upper half unwritten.
        uint32_t p = 0;
        uint32_t s = call(boot, BS_HANDLE_PROTOCOL, (uint32_t)handle, ptr(&guid), ptr(&p));
        *iface = p;
        return s;
    }
    uint32_t locate_handles(const efi_guid &guid, uint64_t *size, uint64_t buffer)
    {
        // The size goes both ways and is copied back even on failure: efi_set_screen_info first
        // asks with size 0, then allocates the size returned with EFI_BUFFER_TOO_SMALL.
        uint32_t sz = (uint32_t)*size;
        uint32_t s = call(boot, BS_LOCATE_HANDLE, BY_PROTOCOL, ptr(&guid), 0u, ptr(&sz), (uint32_t)buffer);
        *size = sz;
        return s;
    }
    uint64_t handle_at(uint64_t buffer, uint32_t i) { return at((uintptr_t)buffer, 4 * i); }
    uint32_t allocate_pages(uint32_t type, uint64_t pages, uint64_t max_address, uint64_t *addr)
    {
        *addr = max_address;
        // Physical addresses are 64 bits wide in 32-bit UEFI too, so addr is passed without a
        // 32-bit local. It holds the highest acceptable address on entry and the allocated one on
        // success.
        return call(boot, BS_ALLOCATE_PAGES, ALLOCATE_MAX_ADDRESS, type, (uint32_t)pages, ptr(addr));
    }
    uint32_t allocate_pool(uint64_t size, uint64_t *buffer)
    {
        uint32_t b = 0;
        uint32_t s = call(boot, BS_ALLOCATE_POOL, EFI_LOADER_DATA, (uint32_t)size, ptr(&b));
        *buffer = b;
        return s;
    }
    void free_pool(uint64_t buffer) { call(boot, BS_FREE_POOL, (uint32_t)buffer); }
    uint32_t get_memory_map(uint64_t *size, uint64_t buffer, uint64_t *key, uint64_t *desc_size,
                            uint32_t *desc_version)
    {
        // When the buffer is too small, the needed size still reaches the caller, which sizes its
        // next buffer from it. desc_version is 32 bits wide in both layouts and needs no local.
        uint32_t sz = (uint32_t)*size, k = 0, ds = 0;
        uint32_t s = call(boot, BS_GET_MEMORY_MAP, ptr(&sz), (uint32_t)buffer, ptr(&k), ptr(&ds), ptr(desc_version));
        *size = sz;
        *key = k;
        *desc_size = ds;
        return s;
    }
    uint32_t exit_boot_services(uint64_t image, uint64_t key)
    {
        return call(boot, BS_EXIT_BOOT_SERVICES, (uint32_t)image, (uint32_t)key);
    }
    void load_options(uint64_t li, uint64_t *options, uint32_t *size_bytes)
    {
        *options = at((uintptr_t)li, LI_LOAD_OPTIONS);
        *size_bytes = at((uintptr_t)li, LI_LOAD_OPTIONS_SIZE);
    }
    // Read from the protocol at each use, so that values fetched after SetMode are current.
    uintptr_t mode(uint64_t gop) { return at((uintptr_t)gop, GOP_MODE); }
    uint32_t gop_max_mode(uint64_t gop) { return at(mode(gop), MODE_MAX_MODE); }
    int32_t gop_mode(uint64_t gop) { return (int32_t)at(mode(gop), MODE_MODE); }
    efi_mode_info gop_mode_info(uint64_t gop) { return read_mode_info(at(mode(gop), MODE_INFO)); }
    uint64_t gop_fb_base(uint64_t gop)
    {
        // The base is a 64-bit field even here, read as two halves: low 0x80000000 and high 1 give
        // 0x180000000. The high half is widened before the shift, since shifting a 32-bit value by
        // 32 is undefined.
        return at(mode(gop), MODE_FB_BASE) | (uint64_t)at(mode(gop), MODE_FB_BASE + 4) << 32;
    }
    uint32_t gop_query_mode(uint64_t gop, uint32_t m, efi_mode_info *out)
    {
        uint32_t info_size = 0, info = 0;
        uint32_t s = call((uintptr_t)gop, GOP_QUERY_MODE, (uint32_t)gop, m, ptr(&info_size), ptr(&info));
        // On failure out stays untouched and there is no firmware buffer to free. On success the
        // description is copied out before its buffer is released.
        if (s != EFI_SUCCESS) return s;
        *out = read_mode_info(info);
        free_pool(info);
        return s;
    }
    uint32_t gop_set_mode(uint64_t gop, uint32_t m) { return call((uintptr_t)gop, GOP_SET_MODE, (uint32_t)gop, m); }
};

}  // namespace

extern "C" boot_params *efi_setup(uintptr_t image_handle, uintptr_t system_table, boot_params *bp)
{
    efi32_fw fw(system_table);
    efi_check_system_table(fw);
    // A record supplied by the caller is kept along with its command line; the load options are
    // read only when there is none.
    if (!bp) bp = efi_boot_params_from_load_options(fw, efi_loaded_image(fw, image_handle));
    bp->code32_start = (uint32_t)(uintptr_t)_start;

    efi_options opt;
    efi_read_options(bp, &opt);
    // The display comes before the exit because it needs boot services, and its pool calls could
    // make an already fetched memory map key stale.
    efi_set_screen_info(fw, opt, bp);
    if (!efi_exit_boot_services(fw, image_handle, bp, EFI_LOADER_SIGNATURE_32, system_table))
        efi_fatal(fw, "set_efi_info_and_exit_boot_services() failed\n");
    // Reached only after boot services have ended, since efi_fatal does not return; the caller
    // must not call them again.
    return bp;
}
