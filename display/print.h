// Printing at fixed screen positions, the program's small printf and number
// entry. (The string helpers are the library's, lib/string.h.)
//
// Every print routine takes a row (0-24) and a column (0-79), draws through
// print_char and returns the column after the last character it drew.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

int printc(int row, int col, char ch);
int prints(int row, int col, const char *str);
int printi(int row, int col, int32_t value, int length, bool pad, bool left);
int printu(int row, int col, uint32_t value, int length, bool pad, bool left);
int printx(int row, int col, uint32_t value, int length, bool pad, bool left);
int printk(int row, int col, uint32_t value, int length, bool pad, bool left, bool add_space);
int vprintf(int row, int col, const char *fmt, va_list args);
int printf(int row, int col, const char *fmt, ...);

// Digits of value, least significant first; returns the number written.
int int_to_digits(char *buffer, int32_t value, int min_digits, int max_digits);
// Prints count characters of buffer (reversed when count is negative),
// padded with spaces to width; returns the next column.
int print_field(int row, int col, const char *buffer, int count, int width, bool left);

// The number-entry field of the menus: see print.cpp.
uint32_t read_value(int row, int col, int field_width, int shift);
