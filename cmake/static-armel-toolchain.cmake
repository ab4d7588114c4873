# Fully static cross-build for 32-bit ARM with Debian's armel compiler (g++-arm-linux-gnueabi)
# and the libraries of scripts/static-deps.sh armel: ARMv5TE code in ARM state, which ARMv6
# boards (Raspberry Pi Zero and 1) and ARMv7 ones both run, with a 64-bit time_t. The tests run
# on an emulated ARM1176, the Raspberry Pi Zero's and 1's core.
set(KESTRUNE_STATIC_ARCH armel)
set(KESTRUNE_CROSS_PROCESSOR arm)
set(KESTRUNE_CROSS_TRIPLET arm-linux-gnueabi)
set(KESTRUNE_CROSS_EMULATOR qemu-arm -cpu arm1176)
set(CMAKE_C_FLAGS_INIT "-march=armv5te -marm -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-march=armv5te -marm -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
include(${CMAKE_CURRENT_LIST_DIR}/static-toolchain.cmake)
