#include "reg_script.h"

#include <stdio.h>

const reg_hook_ops reg_script::ops_ = {&reg_script::hook_read, &reg_script::hook_write};

static std::string describe(const reg_access &a)
{
    char b[96];
    snprintf(b, sizeof b, "%s%u @0x%x = 0x%x", a.write ? "write" : "read", a.width * 8, a.offset, a.value);
    return b;
}

reg_script &reg_script::expect_read(uint32_t offset, unsigned width, uint32_t value)
{
    expected_.push_back({false, offset, width, value});
    return *this;
}

reg_script &reg_script::expect_write(uint32_t offset, unsigned width, uint32_t value)
{
    expected_.push_back({true, offset, width, value});
    return *this;
}

uint32_t reg_script::hook_read(void *ctx, uint32_t offset, unsigned width)
{
    return static_cast<reg_script *>(ctx)->do_read(offset, width);
}

void reg_script::hook_write(void *ctx, uint32_t offset, unsigned width, uint32_t value)
{
    static_cast<reg_script *>(ctx)->do_write(offset, width, value);
}

uint32_t reg_script::do_read(uint32_t offset, unsigned width)
{
    uint32_t v;
    if (!expected_.empty() && !expected_.front().write && expected_.front().offset == offset &&
        expected_.front().width == width) {
        v = expected_.front().value;
        expected_.pop_front();
    } else {
        if (!expected_.empty()) {
            mismatches.push_back("got " + describe({false, offset, width, 0}) + ", expected " +
                                 describe(expected_.front()));
        }
        v = on_read ? on_read(offset, width) : (regs.count(offset) ? regs[offset] : 0);
    }
    log.push_back({false, offset, width, v});
    return v;
}

void reg_script::do_write(uint32_t offset, unsigned width, uint32_t value)
{
    log.push_back({true, offset, width, value});
    if (!expected_.empty()) {
        reg_access got{true, offset, width, value};
        if (expected_.front() == got) {
            expected_.pop_front();
        } else {
            mismatches.push_back("got " + describe(got) + ", expected " + describe(expected_.front()));
        }
    }
    if (on_write) on_write(offset, width, value);
    else regs[offset] = value;
}

size_t reg_script::reads_of(uint32_t offset) const
{
    size_t n = 0;
    for (const reg_access &a : log) n += !a.write && a.offset == offset;
    return n;
}

size_t reg_script::writes_of(uint32_t offset) const
{
    size_t n = 0;
    for (const reg_access &a : log) n += a.write && a.offset == offset;
    return n;
}

std::vector<uint32_t> reg_script::written_to(uint32_t offset) const
{
    std::vector<uint32_t> v;
    for (const reg_access &a : log) {
        if (a.write && a.offset == offset) v.push_back(a.value);
    }
    return v;
}
