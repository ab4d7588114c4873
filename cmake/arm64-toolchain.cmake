# Cross-build for 64-bit ARM with Debian's crossbuild-essential-arm64 and the arm64
# -dev packages installed through multiarch.
set(KESTRUNE_CROSS_PROCESSOR aarch64)
set(KESTRUNE_CROSS_TRIPLET aarch64-linux-gnu)
set(KESTRUNE_CROSS_ARCH arm64)
set(KESTRUNE_CROSS_EMULATOR qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-toolchain.cmake)
