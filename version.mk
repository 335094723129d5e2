# The program's version: shown on its screen, written in its serial log and
# its results report, and carried in the image's headers. tools/mkversion.py
# turns it into build/gen/version.h for the sources; the Makefile and CMake
# both run it.
KV_VERSION = 9.00
KV_BUILD = 5be27f0
