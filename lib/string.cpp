/*
 * Works on NUL-terminated strings and raw byte ranges with plain loops in the caller's buffers,
 * allocating nothing. The string functions take no length and rely on the terminator to stop. itoa
 * produces its digits lowest first and passes them to reverse, which measures them with str_len,
 * so the terminator must be written before that call.
 */
#include "lib/string.h"

size_t str_len(const char *s)
{
    size_t n = 0;
    while (s[n] != '\0') {
        n++;
    }
    return n;
}

bool str_eq(const char *a, const char *b)
{
    while (*a != '\0' && *a == *b) {
        a++;
        b++;
    }
    // Equal characters here can only be two terminators: "ab" against "abc" compares NUL with 'c'
    // and gives false.
    return *a == *b;
}

bool str_starts_with(const char *s, const char *prefix)
{
    for (; *prefix != '\0'; prefix++, s++) {
        if (*s != *prefix) {
            return false;
        }
    }
    return true;
}

bool mem_eq(const void *a, const void *b, size_t n)
{
    const uint8_t *p = (const uint8_t *)a;
    const uint8_t *q = (const uint8_t *)b;
    for (size_t i = 0; i < n; i++) {
        if (p[i] != q[i]) {
            return false;
        }
    }
    return true;
}

void *memmove(void *dst, const void *src, size_t n)
{
    uint8_t *d = (uint8_t *)dst;
    const uint8_t *s = (const uint8_t *)src;
    if (d < s) {
        for (size_t i = 0; i < n; i++) {
            d[i] = s[i];
        }
    } else if (d > s) {
        // i stays one above the index, because an unsigned counter could not drop below 0 to end
        // the loop.
        for (size_t i = n; i > 0; i--) {
            d[i - 1] = s[i - 1];
        }
    }
    return dst;
}

char *strstr(const char *haystack, const char *needle)
{
    for (const char *h = haystack;; h++) {
        size_t i = 0;
        while (needle[i] != '\0' && h[i] == needle[i]) {
            i++;
        }
        if (needle[i] == '\0') {
            return (char *)h;
        }
        if (*h == '\0') {
            return nullptr;
        }
    }
}

void reverse(char *s)
{
    size_t n = str_len(s);
    // j is one past the right-hand character, so an empty string needs no n - 1, which would wrap.
    for (size_t i = 0, j = n; i + 1 < j; i++, j--) {
        char t = s[i];
        s[i] = s[j - 1];
        s[j - 1] = t;
    }
}

char *itoa(int num, char *s)
{
    int n = 0;
    // Negative input is written as "0". The longest result, 2147483647, needs 11 bytes with its
    // terminator.
    uint32_t v = num < 0 ? 0 : (uint32_t)num;
    do {
        s[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    s[n] = '\0';
    reverse(s);
    return s;
}

int hexstr2int(const char *s)
{
    uint32_t value = 0;
    for (; *s != '\0'; s++) {
        char c = *s;
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = (uint32_t)(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = (uint32_t)(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = (uint32_t)(c - 'A' + 10);
        } else {
            return 0;
        }
        // Beyond eight digits the highest ones drop out: "123456789" gives 0x23456789.
        value = value * 16 + digit;
    }
    return (int)value;
}
