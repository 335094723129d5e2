// The 64-bit UEFI entry, BOOTX64.EFI: runs on the boot CPU in the firmware's
// long mode (its stack, its identity-mapped page tables), calls the
// firmware in the Microsoft x64 convention and reads its 64-bit tables.
//
// It takes the command line from the load options or from the options file
// beside it, copies the program's image (carried in this file) below 3 GiB,
// takes the steps of boot/efi_setup.h (display, memory map, leaving boot
// services) with the 64-bit system table recorded as such ("EL64"), and
// then drops to 32-bit protected mode and enters the image through its
// 32-bit Linux boot protocol entry with the boot parameters record.
#include <stddef.h>
#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/efi.h"
#include "boot/efi64.h"
#include "boot/efi_setup.h"

extern "C" const uint8_t kv_payload[], kv_payload_end[];
extern "C" const uint8_t efi64_handover[], efi64_handover_end[];
// Runs from this file's code: switches to the hand-over stack and our page
// tables, then jumps to the copy of efi64_handover at `code`, passing it the
// first four arguments.
extern "C" [[noreturn]] void efi64_leave(uint64_t page, uint64_t entry, uint64_t boot_params, uint64_t stack_top,
                                         uint64_t cr3, uint64_t code);
extern "C" const uint8_t efi64_leave_end[];

// The compiler may emit calls to these for copies and clears.
extern "C" void *memcpy(void *dst, const void *src, size_t n)
{
    uint8_t *d = (uint8_t *)dst;
    const uint8_t *s = (const uint8_t *)src;
    for (size_t i = 0; i < n; i++) d[i] = s[i];
    return dst;
}

extern "C" void *memset(void *dst, int v, size_t n)
{
    uint8_t *d = (uint8_t *)dst;
    for (size_t i = 0; i < n; i++) d[i] = (uint8_t)v;
    return dst;
}

namespace {

enum : uint64_t {
    ALLOCATE_MAX_ADDRESS = 1,
    BY_PROTOCOL = 2,
    FILE_MODE_READ = 1,
};

// Table layouts (64-bit UEFI): byte offsets of the fields used.
enum : uint32_t {
    ST_CON_IN = 48, ST_CON_OUT = 64, ST_BOOT_SERVICES = 96,
    BS_ALLOCATE_PAGES = 40, BS_GET_MEMORY_MAP = 56, BS_ALLOCATE_POOL = 64, BS_FREE_POOL = 72,
    BS_HANDLE_PROTOCOL = 152, BS_LOCATE_HANDLE = 176, BS_EXIT_BOOT_SERVICES = 232,
    LI_DEVICE_HANDLE = 24, LI_FILE_PATH = 32, LI_LOAD_OPTIONS_SIZE = 48, LI_LOAD_OPTIONS = 56,
    CON_OUTPUT_STRING = 8, CON_READ_KEY = 8,
    GOP_QUERY_MODE = 0, GOP_SET_MODE = 8, GOP_MODE = 24,
    MODE_MAX_MODE = 0, MODE_MODE = 4, MODE_INFO = 8, MODE_FB_BASE = 24,
    SFS_OPEN_VOLUME = 8, FILE_OPEN = 8, FILE_CLOSE = 16, FILE_READ = 32,
};

uint64_t at64(uint64_t table, uint32_t offset) { return *(volatile uint64_t *)(uintptr_t)(table + offset); }
uint32_t at32(uint64_t table, uint32_t offset) { return *(volatile uint32_t *)(uintptr_t)(table + offset); }

// 64-bit status codes carry the error bit in bit 63; the set-up compares
// them in their 32-bit form.
uint32_t status32(uint64_t s) { return s >> 63 ? 0x80000000u | (uint32_t)s : (uint32_t)s; }

// Every UEFI service takes its arguments as 64-bit values in the Microsoft
// x64 convention; each argument is widened so that no register carries an
// undefined upper half.
template <typename... A>
uint32_t call(uint64_t table, uint32_t offset, A... args)
{
    typedef uint64_t(__attribute__((ms_abi)) * fn)(decltype((uint64_t)args)...);
    return status32(((fn)(uintptr_t)at64(table, offset))((uint64_t)args...));
}

uint64_t u(const void *p) { return (uint64_t)(uintptr_t)p; }

efi_mode_info read_mode_info(uint64_t info) { return efi_read_mode_info((const uint8_t *)(uintptr_t)info); }

// The firmware access of boot/efi_setup.h for 64-bit firmware.
struct efi64_fw {
    static constexpr uint32_t HANDLE_SIZE = 8;
    uint64_t systab, boot, con_out, con_in;

    explicit efi64_fw(uint64_t st)
        : systab(st), boot(at64(st, ST_BOOT_SERVICES)), con_out(at64(st, ST_CON_OUT)), con_in(at64(st, ST_CON_IN))
    {
    }

    uint64_t systab_signature() { return at64(systab, 0); }
    void output_string(const uint16_t *text) { call(con_out, CON_OUTPUT_STRING, con_out, u(text)); }
    uint32_t read_key()
    {
        uint32_t key[1];
        return call(con_in, CON_READ_KEY, con_in, u(key));
    }
    [[noreturn]] void halt()
    {
        for (;;) __asm__ volatile("hlt");
    }
    uint32_t handle_protocol(uint64_t handle, const efi_guid &guid, uint64_t *iface)
    {
        *iface = 0;
        return call(boot, BS_HANDLE_PROTOCOL, handle, u(&guid), u(iface));
    }
    uint32_t locate_handles(const efi_guid &guid, uint64_t *size, uint64_t buffer)
    {
        return call(boot, BS_LOCATE_HANDLE, BY_PROTOCOL, u(&guid), 0, u(size), buffer);
    }
    uint64_t handle_at(uint64_t buffer, uint32_t i) { return at64(buffer, 8 * i); }
    uint32_t allocate_pages(uint32_t type, uint64_t pages, uint64_t max_address, uint64_t *addr)
    {
        *addr = max_address;
        return call(boot, BS_ALLOCATE_PAGES, ALLOCATE_MAX_ADDRESS, type, pages, u(addr));
    }
    uint32_t allocate_pool(uint64_t size, uint64_t *buffer)
    {
        *buffer = 0;
        return call(boot, BS_ALLOCATE_POOL, EFI_LOADER_DATA, size, u(buffer));
    }
    void free_pool(uint64_t buffer) { call(boot, BS_FREE_POOL, buffer); }
    uint32_t get_memory_map(uint64_t *size, uint64_t buffer, uint64_t *key, uint64_t *desc_size,
                            uint32_t *desc_version)
    {
        return call(boot, BS_GET_MEMORY_MAP, u(size), buffer, u(key), u(desc_size), u(desc_version));
    }
    uint32_t exit_boot_services(uint64_t image, uint64_t key) { return call(boot, BS_EXIT_BOOT_SERVICES, image, key); }
    void load_options(uint64_t li, uint64_t *options, uint32_t *size_bytes)
    {
        *options = at64(li, LI_LOAD_OPTIONS);
        *size_bytes = at32(li, LI_LOAD_OPTIONS_SIZE);
    }
    uint64_t mode(uint64_t gop) { return at64(gop, GOP_MODE); }
    uint32_t gop_max_mode(uint64_t gop) { return at32(mode(gop), MODE_MAX_MODE); }
    int32_t gop_mode(uint64_t gop) { return (int32_t)at32(mode(gop), MODE_MODE); }
    efi_mode_info gop_mode_info(uint64_t gop) { return read_mode_info(at64(mode(gop), MODE_INFO)); }
    uint64_t gop_fb_base(uint64_t gop) { return at64(mode(gop), MODE_FB_BASE); }
    uint32_t gop_query_mode(uint64_t gop, uint32_t m, efi_mode_info *out)
    {
        uint64_t info_size = 0, info = 0;
        uint32_t s = call(gop, GOP_QUERY_MODE, gop, m, u(&info_size), u(&info));
        if (s != EFI_SUCCESS) return s;
        *out = read_mode_info(info);
        free_pool(info);
        return s;
    }
    uint32_t gop_set_mode(uint64_t gop, uint32_t m) { return call(gop, GOP_SET_MODE, gop, m); }
};

// Reads the options file from the folder of this program's file on its
// volume into buf; returns the bytes read, 0 when there is no such file.
uint32_t read_options_file(efi64_fw &fw, uint64_t li, uint8_t *buf, uint32_t cap)
{
    uint16_t path[260];
    const uint8_t *device_path = (const uint8_t *)(uintptr_t)at64(li, LI_FILE_PATH);
    if (!efi_path_beside(device_path, 4096, EFI_OPTIONS_FILE, path, 260)) return 0;
    uint64_t sfs = 0, root = 0, file = 0;
    if (fw.handle_protocol(at64(li, LI_DEVICE_HANDLE), EFI_SIMPLE_FS_GUID, &sfs) != EFI_SUCCESS || !sfs) return 0;
    if (call(sfs, SFS_OPEN_VOLUME, sfs, u(&root)) != EFI_SUCCESS || !root) return 0;
    uint64_t size = 0;
    if (call(root, FILE_OPEN, root, u(&file), u(path), FILE_MODE_READ, 0) == EFI_SUCCESS && file) {
        size = cap;
        if (call(file, FILE_READ, file, u(&size), u(buf)) != EFI_SUCCESS || size > cap) size = 0;
        call(file, FILE_CLOSE, file);
    }
    call(root, FILE_CLOSE, root);
    return (uint32_t)size;
}

// The boot parameters with the command line from the load options, or,
// when they give none, from the options file.
boot_params *boot_params_with_cmdline(efi64_fw &fw, uint64_t li)
{
    uint64_t opts = 0;
    uint32_t opts_size = 0;
    fw.load_options(li, &opts, &opts_size);
    const uint16_t *text = (const uint16_t *)(uintptr_t)opts;
    if (efi_load_options_give_cmdline(text, opts_size)) return efi_boot_params_from_load_options(fw, li);

    uint64_t buf = 0;
    uint32_t size = 0;
    if (fw.allocate_pool(EFI_OPTIONS_FILE_MAX, &buf) == EFI_SUCCESS && buf)
        size = read_options_file(fw, li, (uint8_t *)(uintptr_t)buf, EFI_OPTIONS_FILE_MAX);
    const uint8_t *data = (const uint8_t *)(uintptr_t)buf;
    boot_params *bp = efi_new_boot_params(fw, efi_cmdline_from_file(data, size, nullptr));
    efi_cmdline_from_file(data, size, (char *)(uintptr_t)bp->cmd_line_ptr);
    if (buf) fw.free_pool(buf);
    return bp;
}

// The hand-over pages behind the image: the first holds our GDT (the
// program's own layout: 64-bit code 0x08, 32-bit code 0x10, data 0x18) with
// its descriptor, the mode-switch code and a stack for the moment between
// the two; page tables of our own follow it.
constexpr uint32_t HANDOVER_GDT = 0x00, HANDOVER_GDT_DESCR = 0x20, HANDOVER_CODE = 0x40;
constexpr uint32_t HANDOVER_STACK_TOP = 0xFF0;
// PML5 (used with 5-level paging), PML4, two page-directory-pointer tables
// (the first 512 GiB, and the one of our own code), four page directories
// for 0..4 GiB and one for our own code.
constexpr uint32_t TABLE_PAGES = 9;
constexpr uint64_t PTE_TABLE = 0x03, PTE_LARGE = 0x83;   // present, writable (+ 2 MiB page)
constexpr uint64_t CR4_LA57 = 1ull << 12;

struct handover {
    uint64_t page;   // the first hand-over page
    uint64_t cr3;    // our page tables
};

uint64_t read_cr4()
{
    uint64_t v;
    __asm__ volatile("movq %%cr4, %0" : "=r"(v));
    return v;
}

// Page tables that map 0..4 GiB one to one, executable, and the 2 MiB pages
// of our own code where the firmware loaded it. Firmware may keep allocated
// memory non-executable (NX) in its own tables; the hand-over code runs from
// such memory, so the switch to these tables comes first.
uint64_t build_page_tables(uint8_t *at)
{
    uint64_t *t[TABLE_PAGES];
    for (uint32_t i = 0; i < TABLE_PAGES; i++) {
        t[i] = (uint64_t *)(at + 4096 * i);
        memset(t[i], 0, 4096);
    }
    uint64_t *pml5 = t[0], *pml4 = t[1], *pdpt_low = t[2], *pdpt_code = t[3], *pd_code = t[8];
    for (uint32_t g = 0; g < 4; g++) {
        uint64_t *pd = t[4 + g];
        for (uint32_t i = 0; i < 512; i++) pd[i] = ((uint64_t)g << 30) + ((uint64_t)i << 21) + PTE_LARGE;
        pdpt_low[g] = u(pd) + PTE_TABLE;
    }
    pml4[0] = u(pdpt_low) + PTE_TABLE;
    const uint64_t first = (uint64_t)(uintptr_t)efi64_leave, last = u(efi64_leave_end);
    for (uint64_t a = first & ~0x1FFFFFull; a <= last; a += 0x200000) {
        uint32_t i4 = (uint32_t)(a >> 39) & 511, i3 = (uint32_t)(a >> 30) & 511, i2 = (uint32_t)(a >> 21) & 511;
        if (i4 == 0 && i3 < 4) continue;   // in the identity map already
        uint64_t *pdpt = i4 == 0 ? pdpt_low : pdpt_code;
        if (!pml4[i4]) pml4[i4] = u(pdpt) + PTE_TABLE;
        if (!pdpt[i3]) pdpt[i3] = u(pd_code) + PTE_TABLE;
        pd_code[i2] = a + PTE_LARGE;
    }
    pml5[0] = u(pml4) + PTE_TABLE;
    return (read_cr4() & CR4_LA57) ? u(pml5) : u(pml4);
}

// Copies the image below 3 GiB, with the hand-over pages after its memory
// image; returns the image's load address.
uint64_t place_image(efi64_fw &fw, handover *h)
{
    efi_payload pl;
    if (!efi_payload_check(kv_payload, (uint64_t)(kv_payload_end - kv_payload), &pl))
        efi_fatal(fw, "the program's image in this file is damaged\n");
    uint64_t pages = ((uint64_t)pl.mem_size + 0xFFF) >> 12;
    uint64_t load = 0;
    if (fw.allocate_pages(EFI_LOADER_CODE, pages + 1 + TABLE_PAGES, EFI_LOW_LIMIT, &load) != EFI_SUCCESS || load == 0)
        efi_fatal(fw, "failed to allocate low memory for the program\n");
    memcpy((void *)(uintptr_t)load, kv_payload + pl.body_offset, pl.body_size);

    uint8_t *page = (uint8_t *)(uintptr_t)(load + pages * 4096);
    const uint64_t gdt[4] = {0, 0x00209A0000000000ull, 0x00CF9A000000FFFFull, 0x00CF92000000FFFFull};
    memcpy(page + HANDOVER_GDT, gdt, sizeof gdt);
    uint16_t limit = sizeof gdt - 1;
    uint64_t base = u(page + HANDOVER_GDT);
    memcpy(page + HANDOVER_GDT_DESCR, &limit, 2);
    memcpy(page + HANDOVER_GDT_DESCR + 2, &base, 8);
    size_t code = (size_t)(efi64_handover_end - efi64_handover);
    if (HANDOVER_CODE + code > HANDOVER_STACK_TOP - 64) efi_fatal(fw, "hand-over code too large\n");
    memcpy(page + HANDOVER_CODE, efi64_handover, code);
    h->page = u(page);
    h->cr3 = build_page_tables(page + 4096);
    return load;
}

}  // namespace

extern "C" uint64_t efi64_main(uint64_t image_handle, uint64_t system_table)
{
    efi64_fw fw(system_table);
    efi_check_system_table(fw);
    boot_params *bp = boot_params_with_cmdline(fw, efi_loaded_image(fw, image_handle));
    handover h;
    uint64_t load = place_image(fw, &h);
    bp->code32_start = (uint32_t)load;

    efi_options opt;
    efi_read_options(bp, &opt);
    efi_set_screen_info(fw, opt, bp);
    if (!efi_exit_boot_services(fw, image_handle, bp, EFI_LOADER_SIGNATURE_64, system_table))
        efi_fatal(fw, "set_efi_info_and_exit_boot_services() failed\n");

    // Boot services are gone: from here on nothing but our own code runs.
    efi64_leave(h.page, load, u(bp), h.page + HANDOVER_STACK_TOP, h.cr3, h.page + HANDOVER_CODE);
}
