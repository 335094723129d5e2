// Address translations for tested memory and the current window's list.
#include "engine/vmem.h"

// Translates between physical pages and the addresses they are tested at: identity below 2 GiB,
// the shared window area above.
vm_map_entry vm_map[VM_MAP_MAX];
int vm_map_size = 0;
int current_window = 2;

uintptr_t first_word_mapping(uint32_t page)
{
    if (page < 0x80000u) return (uintptr_t)page << 12;
    return WINDOW_AREA + ((uintptr_t)(page % WINDOW_PAGES) << 12);
}

uintptr_t last_word_mapping(uint32_t page, size_t word_size)
{
    return first_word_mapping(page) + 4096 - word_size;
}

uint32_t page_of(const void *addr)
{
    uintptr_t a = (uintptr_t)addr;
    if (a < WINDOW_AREA) return (uint32_t)(a >> 12);
    // Right only while current_window names the gigabyte shown: with window 2, address 0x80001000
    // gives page 0x80001.
    return (uint32_t)((a >> 12) % WINDOW_PAGES) + (uint32_t)current_window * WINDOW_PAGES;
}
