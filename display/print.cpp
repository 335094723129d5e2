// Fixed-position printing, printf, number entry and string helpers.

#include "display/print.h"

#include "config/keyboard.h"
#include "config/options.h"
#include "display/screen.h"
#include "display/tty.h"
#include "platform/timers.h"

#define DIGIT_BUFFER_SIZE 64
// Far wider than the screen; only keeps a silly width from overflowing.
#define MAX_FIELD_WIDTH 10000

int printc(int row, int col, char ch)
{
    print_char(row, col, ch);
    return col + 1;
}

// Returns the column after the text, so calls can be chained; a null string draws nothing and
// leaves the column as it was.
int prints(int row, int col, const char *str)
{
    if (str == nullptr) {
        return col;
    }
    while (*str != '\0') {
        print_char(row, col++, *str++);
    }
    return col;
}

// Writes the digits least significant first, with the minus sign last and no NUL, and returns the
// count; print_field turns them round. The value -42 with min_digits 5 gives "2400-", drawn as
// -0042. max_digits limits the zero fill, not the value's own digits.
int int_to_digits(char *buffer, int32_t value, int min_digits, int max_digits)
{
    bool negative = value < 0;
    // Work on the magnitude as unsigned so that the most negative value
    // has digits too.
    uint32_t v = negative ? 0u - (uint32_t)value : (uint32_t)value;
    // The sign takes up one of the positions asked for, so one digit fewer is filled.
    if (negative) {
        if (min_digits > 1) {
            min_digits--;
        }
        max_digits--;
    }
    // Keeps one byte of the buffer free for the sign.
    if (max_digits > DIGIT_BUFFER_SIZE - 1) {
        max_digits = DIGIT_BUFFER_SIZE - 1;
    }
    int n = 0;
    do {
        buffer[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0 && n < DIGIT_BUFFER_SIZE - 1);
    while (n < min_digits && n < max_digits) {
        buffer[n++] = '0';
    }
    if (negative) {
        buffer[n++] = '-';
    }
    return n;
}

// A negative count marks a buffer held in reverse, as the digit routines build it: -3 draws
// buffer[2], buffer[1], buffer[0]. Blanks fill up to width, on the right if left is set, else on
// the left. Text wider than width is drawn whole, never cut.
int print_field(int row, int col, const char *buffer, int count, int width, bool left)
{
    bool reversed = count < 0;
    int n = reversed ? -count : count;
    if (!left) {
        for (int i = n; i < width; i++) {
            print_char(row, col++, ' ');
        }
    }
    for (int i = 0; i < n; i++) {
        print_char(row, col++, reversed ? buffer[n - 1 - i] : buffer[i]);
    }
    if (left) {
        for (int i = n; i < width; i++) {
            print_char(row, col++, ' ');
        }
    }
    return col;
}

int printi(int row, int col, int32_t value, int length, bool pad, bool left)
{
    char buffer[DIGIT_BUFFER_SIZE];
    // Zero padding is done by asking for length digits, which leaves print_field no blanks to add:
    // 7 in a padded field of 4 becomes 0007.
    int min_digits = (pad && length > 0) ? length : 1;
    int n = int_to_digits(buffer, value, min_digits, DIGIT_BUFFER_SIZE - 1);
    return print_field(row, col, buffer, -n, length, left);
}

// Digits of value in base, least significant first, zero-filled to
// min_digits but never more than capacity characters.
static int unsigned_digits(char *buffer, int capacity, uint32_t value, uint32_t base, int min_digits)
{
    int n = 0;
    do {
        uint32_t d = value % base;
        buffer[n++] = (char)(d < 10 ? '0' + d : 'a' + d - 10);
        value /= base;
    } while (value != 0 && n < capacity);
    if (min_digits > capacity) {
        min_digits = capacity;
    }
    while (n < min_digits) {
        buffer[n++] = '0';
    }
    return n;
}

int printu(int row, int col, uint32_t value, int length, bool pad, bool left)
{
    char buffer[DIGIT_BUFFER_SIZE];
    int n = unsigned_digits(buffer, DIGIT_BUFFER_SIZE, value, 10, (pad && length > 0) ? length : 1);
    return print_field(row, col, buffer, -n, length, left);
}

int printx(int row, int col, uint32_t value, int length, bool pad, bool left)
{
    char buffer[DIGIT_BUFFER_SIZE];
    int n = unsigned_digits(buffer, DIGIT_BUFFER_SIZE, value, 16, (pad && length > 0) ? length : 1);
    return print_field(row, col, buffer, -n, length, left);
}

// A size given in kB, scaled to K, M, G or T with up to two decimals.
int printk(int row, int col, uint32_t value, int length, bool pad, bool left, bool add_space)
{
    static const char units[] = "KMGT";
    int u = 0;
    uint32_t r = 0;
    // Each step keeps only its own remainder, so the decimals come from the last division and are
    // cut, not rounded. 1536 kB leaves value 1, r 512 and unit M. The greatest 32-bit value ends
    // as 3.99T, so T is the last unit needed.
    while (value > 1023 && u < 3) {
        r = value % 1024;
        value /= 1024;
        u++;
    }
    // m is the zero-fill width of the whole-number part: length less the unit letter and, below,
    // less the point and the most decimals that size can have.
    int m = (length > 1 ? length : 1) - 1;
    int d = 0;
    uint32_t h = 0;
    if (r != 0) {
        if (value <= 9) {
            m = (length > 4 ? length : 4) - 4;
            h = r * 100;
            // h is r in hundredths, times 1024. Below 1024 there is not even one hundredth, so no
            // decimals are shown. For 1536 kB, 51200 / 1024 gives 50, and dropping the final zero
            // makes it 1.5M.
            if (h > 1023) {
                h /= 1024;
                d = 2;
                if (h % 10 == 0) {
                    h /= 10;
                    d = 1;
                }
            }
        } else if (value <= 99) {
            m = (length > 3 ? length : 3) - 3;
            h = r * 100;
            // Two-digit sizes get one decimal: 20992 kB is 20 M with r 512, and 51200 / 10240
            // gives 5, so 20.5M. From 100 up there are no decimals.
            if (h > 10239) {
                h /= 10240;
                d = 1;
            }
        }
    }

    // Built least significant first, like the other number routines.
    char buffer[DIGIT_BUFFER_SIZE];
    int n = 0;
    buffer[n++] = units[u];
    if (add_space) {
        buffer[n++] = ' ';
    }
    if (d > 0) {
        for (int i = 0; i < d; i++) {
            buffer[n++] = (char)('0' + h % 10);
            h /= 10;
        }
        buffer[n++] = '.';
    }
    n += unsigned_digits(buffer + n, DIGIT_BUFFER_SIZE - n, value, 10, (pad && m > 0) ? m : 1);
    return print_field(row, col, buffer, -n, length, left);
}

// A conversion is '%', then optional '-', 'S' and '0' in just that order, then a width or '*',
// then the letter. 'S' matters only to %k, where it puts a space before the unit. Returns the
// column after the last character drawn.
int vprintf(int row, int col, const char *fmt, va_list args)
{
    if (fmt == nullptr) {
        return col;
    }
    while (*fmt != '\0') {
        if (*fmt != '%') {
            print_char(row, col++, *fmt++);
            continue;
        }
        fmt++;
        if (*fmt == '%') {
            print_char(row, col++, '%');
            fmt++;
            continue;
        }
        bool left = false, space = false, zero = false;
        if (*fmt == '-') {
            left = true;
            fmt++;
        }
        if (*fmt == 'S') {
            space = true;
            fmt++;
        }
        if (*fmt == '0') {
            zero = true;
            fmt++;
        }
        int width = 0;
        if (*fmt == '*') {
            // A negative width argument means left-aligned, as in C's printf. It is compared with
            // the limit before it is negated, because the most negative int has no positive
            // counterpart.
            width = va_arg(args, int);
            if (width < 0) {
                left = true;
                width = width < -MAX_FIELD_WIDTH ? MAX_FIELD_WIDTH : -width;
            } else if (width > MAX_FIELD_WIDTH) {
                width = MAX_FIELD_WIDTH;
            }
            fmt++;
        } else {
            while (*fmt >= '0' && *fmt <= '9') {
                width = width * 10 + (*fmt - '0');
                // Capping after each digit keeps the next multiplication by 10 far from overflow,
                // however many digits follow.
                if (width > MAX_FIELD_WIDTH) {
                    width = MAX_FIELD_WIDTH;
                }
                fmt++;
            }
        }
        bool pad = zero && !left;
        switch (*fmt) {
        // A format that ends inside a conversion stops here; stepping on would read past its NUL.
        case '\0':
            return col;
        case 'c': {
            char c = (char)va_arg(args, int);
            col = print_field(row, col, &c, 1, width, left);
            break;
        }
        case 's': {
            const char *s = va_arg(args, const char *);
            int n = 0;
            // A null string is treated as empty, so its field is still filled with blanks to the
            // width.
            if (s == nullptr) {
                s = "";
            }
            while (s[n] != '\0') {
                n++;
            }
            col = print_field(row, col, s, n, width, left);
            break;
        }
        case 'i':
            col = printi(row, col, va_arg(args, int32_t), width, pad, left);
            break;
        case 'u':
            col = printu(row, col, va_arg(args, uint32_t), width, pad, left);
            break;
        case 'x':
            col = printx(row, col, va_arg(args, uint32_t), width, pad, left);
            break;
        case 'k':
            col = printk(row, col, va_arg(args, uint32_t), width, pad, left, space);
            break;
        default:
            break;   // unknown conversion: nothing drawn, no argument used
        }
        fmt++;
    }
    return col;
}

int printf(int row, int col, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    col = vprintf(row, col, fmt, args);
    va_end(args);
    return col;
}

// Number entry: decimal, or hexadecimal after "0x", optionally ending in a
// unit letter (K, M, G, T, or P for 4 KiB pages) that adds to shift. The
// result is value << shift (value >> -shift for a negative shift).
uint32_t read_value(int row, int col, int field_width, int shift)
{
    char buffer[DIGIT_BUFFER_SIZE];
    // The width is held between 1 and 63, so the NUL after the field fits. The field starts as
    // blanks and is redrawn whole after each accepted key, which also wipes deleted characters
    // from the screen.
    if (field_width > DIGIT_BUFFER_SIZE - 1) {
        field_width = DIGIT_BUFFER_SIZE - 1;
    }
    if (field_width < 1) {
        field_width = 1;
    }
    for (int i = 0; i < field_width; i++) {
        buffer[i] = ' ';
    }
    buffer[field_width] = '\0';

    int n = 0;
    bool hex = false;
    bool unit = false;
    bool handled = false;
    for (;;) {
        // Runs on the pass after an accepted key, when the field has been redrawn, so the serial
        // terminal receives the new text.
        if (handled && enable_tty) {
            tty_send_region(row, col, row, col + 10);
        }
        handled = false;
        uint8_t k = get_key();
        bool room = n < field_width;
        if (k >= '0' && k <= '9') {
            if (room && !unit) {
                buffer[n++] = (char)k;
                handled = true;
            }
        } else if (k == 'x') {
            // The 'x' counts only straight after a single '0', so "0x" can stand only at the
            // start.
            if (n == 1 && buffer[0] == '0' && room) {
                buffer[n++] = 'x';
                hex = true;
                handled = true;
            }
        } else if (k >= 'a' && k <= 'f') {
            if (hex && room && !unit) {
                buffer[n++] = (char)k;
                handled = true;
            }
        } else if (k == 'g' || k == 'k' || k == 'm' || k == 'p' || k == 't') {
            // A unit needs a digit before it, and "0x" alone has none. Once it is set, digits and
            // further units are refused, so the unit letter is always the last character.
            if (n > 0 && room && !unit && !(hex && n == 2)) {
                buffer[n++] = (char)(k - 'a' + 'A');
                unit = true;
                handled = true;
            }
        } else if (k == '\b') {
            if (n > 0) {
                n--;
                if (hex && n == 1) {
                    hex = false;   // the 'x' of the prefix went
                }
                buffer[n] = ' ';
                handled = true;
            }
            // The unit can only be the last character, so any backspace has removed it.
            unit = false;
        } else if (k == '\n') {
            if (n > 0) {
                break;
            }
        }
        if (handled) {
            prints(row, col, buffer);
        } else {
            // No key, or one that was refused: pause for a millisecond before asking again.
            usleep(1000);
        }
    }

    if (unit) {
        // Takes the unit letter off the digits and adds its power of two to the caller's shift.
        // With a shift of -12, "16M" gives -12 + 20 = 8 and so 16 << 8 = 4096, the count of 4 KiB
        // pages in 16 MiB.
        switch (buffer[--n]) {
        case 'K': shift += 10; break;
        case 'M': shift += 20; break;
        case 'G': shift += 30; break;
        case 'T': shift += 40; break;
        case 'P': shift += 12; break;
        }
    }
    uint32_t base = hex ? 16 : 10;
    uint32_t value = 0;
    // Hexadecimal digits start after the two characters of "0x". Letters here are lower case,
    // since only 'a' to 'f' were accepted as digits.
    for (int i = hex ? 2 : 0; i < n; i++) {
        char c = buffer[i];
        uint32_t digit = c >= 'a' ? (uint32_t)(c - 'a' + 10) : (uint32_t)(c - '0');
        value = value * base + digit;
    }
    // A shift of 32 or more leaves nothing of a 32-bit value.
    if (shift >= 0) {
        return shift < 32 ? value << shift : 0;
    }
    return -shift < 32 ? value >> -shift : 0;
}
