# Cross-build for 64-bit ARM with Debian's crossbuild-essential-arm64 and the arm64
# -dev packages installed through multiarch.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# libyaml-cpp-dev is not co-installable across architectures; its arm64 copy is unpacked here.
set(KESTRUNE_YAML_CPP_ROOT /opt/kestrune-arm64/usr)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Runs the tests (and their discovery) under user-mode emulation. No -L prefix: the cross
# toolchain's loader in /usr/aarch64-linux-gnu would then be paired with the multiarch libc
# of a newer Debian point release, and threaded programs crash.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)

# Keep the native (x86_64) libraries out of every search, pkg-config's included.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake /usr/lib/x86_64-linux-gnu/cmake/CURL)
