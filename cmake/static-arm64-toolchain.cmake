# Fully static cross-build for 64-bit ARM (static-pie) with crossbuild-essential-arm64 and the
# libraries of scripts/static-deps.sh arm64.
set(KESTRUNE_STATIC_ARCH arm64)
set(KESTRUNE_CROSS_PROCESSOR aarch64)
set(KESTRUNE_CROSS_TRIPLET aarch64-linux-gnu)
set(KESTRUNE_CROSS_EMULATOR qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/static-toolchain.cmake)
