// String and byte-string helpers: the program links no C library, so these
// are its own, and every area uses these rather than a copy of its own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef KV_HOST
// The host C library has its own memmove and strstr: both builds call ours.
#include <string.h>
#define memmove kv_memmove
#define strstr kv_strstr
#endif

// Length of a NUL-terminated string.
size_t str_len(const char *s);
// The two strings are equal.
bool str_eq(const char *a, const char *b);
// s begins with prefix (every string begins with "").
bool str_starts_with(const char *s, const char *prefix);
// The first n bytes of a and b are equal.
bool mem_eq(const void *a, const void *b, size_t n);

// Copies n bytes, forwards when dst is below src and backwards when it is
// above, so overlapping areas are copied correctly; returns dst.
void *memmove(void *dst, const void *src, size_t n);
// The first occurrence of needle in haystack, or null (also when needle is
// longer than haystack).
char *strstr(const char *haystack, const char *needle);
// Reverses a NUL-terminated string in place.
void reverse(char *s);
// The decimal digits of a non-negative int, NUL-terminated ("0" for 0);
// returns s.
char *itoa(int num, char *s);
// Value of a string of hexadecimal digits (no prefix), accumulated in 32
// bits; any other character makes the whole result 0, as does "".
int hexstr2int(const char *s);
