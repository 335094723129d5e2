// The ACPI SLIT: the relative distances between NUMA proximity domains
// (10 from a domain to itself, larger for farther ones, 255 unreachable).
#pragma once

#include <stdint.h>

#define ACPI_SIG_SLIT 0x54494C53u   // "SLIT"

// Checks a whole SLIT of `length` bytes: returns its number of localities,
// or 0 when the table is malformed (shorter than its matrix, more localities
// than any system has, an entry to itself other than 10 or one to another
// domain of 10 or less).
uint32_t slit_check(const uint8_t *t, uint32_t length);

// The firmware's SLIT distance matrix: n x n bytes, row by row, indexed by
// proximity domain number (entry from * n + to). Null when there is no valid
// SLIT. Mapped for start-up only.
const uint8_t *slit_matrix(uint32_t *n);
