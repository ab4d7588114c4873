# Cross-build for 32-bit ARM with Debian's crossbuild-essential-armhf and the armhf
# -dev packages installed through multiarch.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# libyaml-cpp-dev is not co-installable across architectures; its armhf copy is unpacked here.
set(KESTRUNE_ARMHF_SYSROOT /opt/kestrune-armhf)
set(yaml-cpp_DIR ${KESTRUNE_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf/cmake/yaml-cpp)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Runs the tests (and their discovery) under user-mode emulation.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabihf)
