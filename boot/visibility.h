// Forced into every image translation unit: all symbols, declared or
// defined, are local to the image, so position-independent code reaches data
// relative to the GOT base instead of through GOT slots. Code that runs
// before the relocation records are applied (the entry path) relies on it.
#pragma GCC visibility push(hidden)
