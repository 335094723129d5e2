# Builds the boot image build/korvandell.bin (floppy image, Linux boot
# protocol kernel and 32-bit EFI application in one file), the 64-bit UEFI
# entry build/BOOTX64.EFI (a PE32+ application that carries the image) and
# the release media. `make` builds both programs; `make media` the floppy,
# disk and ISO images.
#
# COMPILER=gcc (default) or COMPILER=clang picks the distribution compiler.

BUILD    ?= build
COMPILER ?= gcc
PYTHON   ?= /usr/bin/python3

ifeq ($(COMPILER),clang)
CXX32  := clang++ --target=i686-pc-none-elf
CC32   := clang --target=i686-pc-none-elf
LD32   := ld.lld -m elf_i386
CXX64  := clang++ --target=x86_64-pc-none-elf
CC64   := clang --target=x86_64-pc-none-elf
LD64   := ld.lld -m elf_x86_64
else
CXX32  := g++ -m32
CC32   := gcc -m32
LD32   := ld -m elf_i386
CXX64  := g++ -m64
CC64   := gcc -m64
LD64   := ld -m elf_x86_64
endif
OBJCOPY := objcopy
NM      := nm

AREAS := lib boot platform engine tests errors display config hwinfo usb export
# The 8x16 glyph table is generated from a console font of Debian's
# console-setup-linux package (see tools/mkfont.py for the source and licence).
FONT_PSF := /usr/share/consolefonts/Uni2-VGA16.psf.gz /usr/share/consolefonts/FullGreek-VGA16.psf.gz
FONT_CPP := $(BUILD)/gen/font_data.cpp
# The version text of every source, generated from version.mk.
VERSION_H := $(BUILD)/gen/version.h
# Portable sources of the 64-bit entry only (host-tested, not in the image).
EFI64_ONLY := boot/efi64.cpp
SRCS  := $(filter-out $(EFI64_ONLY),$(foreach a,$(AREAS),$(wildcard $(a)/*.cpp))) $(FONT_CPP)
ASRCS := $(filter-out boot/header.S,$(foreach a,$(AREAS),$(wildcard $(a)/*.S)))
OBJDIR := $(BUILD)/obj-$(COMPILER)
OBJS  := $(patsubst %.cpp,$(OBJDIR)/%.o,$(SRCS)) $(patsubst %.S,$(OBJDIR)/%.o,$(ASRCS))
DEPS  := $(OBJS:.o=.d)

# The image is position-independent code linked at 0; its own relocation
# records are applied by the entry code for wherever it is loaded.
CPUFLAGS := -march=i586 -mtune=generic -mno-mmx -mno-sse -mno-sse2 -mno-80387
CXXFLAGS32 := -std=c++20 -O2 -g -ffreestanding -fno-exceptions -fno-rtti \
	-fno-threadsafe-statics -fno-stack-protector -fno-asynchronous-unwind-tables \
	-fno-unwind-tables -fpic -fno-plt -fvisibility=hidden -fno-strict-aliasing \
	-fno-builtin -nostdinc++ -Wall -Wextra -Werror=return-type \
	-DKV_IMAGE=1 -I. -I$(BUILD)/gen -include boot/visibility.h $(CPUFLAGS)
ifeq ($(COMPILER),gcc)
CXXFLAGS32 += -fno-tree-loop-distribute-patterns -fcf-protection=none
endif
ASFLAGS32 := -DKV_IMAGE=1 -I. -I$(BUILD)/gen -fpic
LDFLAGS32 := -shared -Bsymbolic -nostdlib -z norelro -z noexecstack --no-undefined \
	--hash-style=sysv --build-id=none -T boot/image.ld

.PHONY: all image efi64 media clean host-tests check run stack-check
all: image efi64

image: $(BUILD)/korvandell.bin
efi64: $(BUILD)/BOOTX64.EFI

$(FONT_CPP): tools/mkfont.py $(FONT_PSF)
	@mkdir -p $(dir $@)
	$(PYTHON) tools/mkfont.py -o $@

$(VERSION_H): version.mk tools/mkversion.py
	@mkdir -p $(dir $@)
	$(PYTHON) tools/mkversion.py version.mk -o $@

# Generated before the first compile; -MMD records who includes it.
$(OBJS): | $(VERSION_H)

$(OBJDIR)/%.o: %.cpp
	@mkdir -p $(dir $@)
	$(CXX32) $(CXXFLAGS32) -MMD -MP -c $< -o $@

$(OBJDIR)/%.o: %.S
	@mkdir -p $(dir $@)
	$(CC32) $(ASFLAGS32) -MMD -MP -c $< -o $@

$(BUILD)/korvandell.elf: $(OBJS) boot/image.ld
	$(LD32) $(LDFLAGS32) -o $@ $(OBJS) $(EXTRA_OBJS)

$(BUILD)/header.elf: boot/header.S $(VERSION_H)
	@mkdir -p $(dir $@) $(OBJDIR)/boot
	$(CC32) -DKV_IMAGE=1 -I. -I$(BUILD)/gen -c $< -o $(OBJDIR)/boot/header.o
	$(LD32) -nostdlib -Ttext=0 -e 0 -o $@ $(OBJDIR)/boot/header.o

# mkimage joins the 16-bit header and the 32-bit image, fills the header
# fields that follow from the link (sizes, entry points, the PE section
# table) and then checks the finished file against its own sections.
$(BUILD)/korvandell.bin: $(BUILD)/korvandell.elf $(BUILD)/header.elf tools/mkimage.py tools/elf32.py \
		tools/mkversion.py version.mk
	$(PYTHON) tools/mkimage.py --header $(BUILD)/header.elf --image $(BUILD)/korvandell.elf -o $@
	$(PYTHON) tools/mkimage.py --check $@ --image $(BUILD)/korvandell.elf

# The 64-bit UEFI entry: the UEFI set-up shared with the 32-bit entry
# (boot/efi.cpp, boot/efi_setup.h, and the string helpers of lib/) and the
# 64-bit entry's own sources, compiled a second time for x86_64 (long mode,
# the firmware's calling convention for its services); the image is carried inside
# (boot/efi64/entry.S includes it). mkefi64 turns the link into a PE32+
# file and then checks the file against its own sections.
EFI64_SRCS := boot/efi.cpp lib/string.cpp $(EFI64_ONLY) $(wildcard boot/efi64/*.cpp)
EFI64_ASRCS := $(wildcard boot/efi64/*.S)
OBJDIR64 := $(BUILD)/obj64-$(COMPILER)
EFI64_OBJS := $(patsubst %.cpp,$(OBJDIR64)/%.o,$(EFI64_SRCS)) $(patsubst %.S,$(OBJDIR64)/%.o,$(EFI64_ASRCS))
DEPS += $(EFI64_OBJS:.o=.d)
CXXFLAGS64 := -std=c++20 -O2 -g -ffreestanding -fno-exceptions -fno-rtti \
	-fno-threadsafe-statics -fno-stack-protector -fno-asynchronous-unwind-tables \
	-fno-unwind-tables -fpie -fvisibility=hidden -fno-strict-aliasing -fno-builtin \
	-nostdinc++ -mno-red-zone -mgeneral-regs-only -Wall -Wextra -Werror=return-type \
	-DKV_IMAGE=1 -DKV_EFI64=1 -I. -include boot/visibility.h
ifeq ($(COMPILER),gcc)
CXXFLAGS64 += -fno-tree-loop-distribute-patterns -fcf-protection=none
endif
LDFLAGS64 := -pie --no-dynamic-linker -nostdlib -z norelro -z noexecstack --no-undefined \
	--hash-style=sysv --build-id=none -T boot/efi64/efi64.ld

$(OBJDIR64)/%.o: %.cpp
	@mkdir -p $(dir $@)
	$(CXX64) $(CXXFLAGS64) -MMD -MP -c $< -o $@

$(OBJDIR64)/boot/efi64/entry.o: $(BUILD)/korvandell.bin
$(OBJDIR64)/%.o: %.S
	@mkdir -p $(dir $@)
	$(CC64) -DKV_IMAGE=1 -DKV_PAYLOAD='"$(BUILD)/korvandell.bin"' -I. -fpie -MMD -MP -c $< -o $@

$(BUILD)/efi64.elf: $(EFI64_OBJS) boot/efi64/efi64.ld
	$(LD64) $(LDFLAGS64) -o $@ $(EFI64_OBJS)

$(BUILD)/BOOTX64.EFI: $(BUILD)/efi64.elf tools/mkefi64.py tools/elf64.py
	$(PYTHON) tools/mkefi64.py --elf $< -o $@
	$(PYTHON) tools/mkefi64.py --check $@ --elf $<

# The worst stack depth of an application processor (2 KiB blocks), from a
# second compile of the image with gcc's frame sizes and call graph
# (tools/stack_depth.py). AP_STACK_LIMIT is the deepest chain allowed: a
# quarter of the block stays free for what comes on top of a test (the
# heartbeat, the switch to the error stack, an NMI's frame). Today's worst is
# 1472, the AVX2 lane check under bus stress.
AP_STACK_LIMIT ?= 1521
stack-check:
	$(MAKE) BUILD=$(BUILD)/stack COMPILER=gcc CXX32="g++ -m32 -fstack-usage -fcallgraph-info=su" \
		$(BUILD)/stack/korvandell.elf
	$(PYTHON) tools/stack_depth.py $(BUILD)/stack/obj-gcc --max $(AP_STACK_LIMIT)

media: $(BUILD)/korvandell.bin $(BUILD)/BOOTX64.EFI
	bash tools/mkmedia.sh $(BUILD)

clean:
	rm -rf $(BUILD)

-include $(DEPS)
