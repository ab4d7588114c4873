# Cross-build for 32-bit ARM with Debian's crossbuild-essential-armhf and the armhf
# -dev packages installed through multiarch.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# libyaml-cpp-dev is not co-installable across architectures; its armhf copy is unpacked here.
set(KESTRUNE_YAML_CPP_ROOT /opt/kestrune-armhf/usr)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Runs the tests (and their discovery) under user-mode emulation. No -L prefix: the cross
# toolchain's loader in /usr/arm-linux-gnueabihf would then be paired with the multiarch libc
# of a newer Debian point release, and threaded programs crash.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)

# Keep the native (x86_64) libraries out of every search, pkg-config's included.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake /usr/lib/x86_64-linux-gnu/cmake/CURL)
