# Cross-build for 32-bit ARM with Debian's crossbuild-essential-armhf and the armhf
# -dev packages installed through multiarch.
set(KESTRUNE_CROSS_PROCESSOR arm)
set(KESTRUNE_CROSS_TRIPLET arm-linux-gnueabihf)
set(KESTRUNE_CROSS_ARCH armhf)
set(KESTRUNE_CROSS_EMULATOR qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-toolchain.cmake)
