# The part of the cross-build toolchains that is the same for every Debian architecture:
# the toolchain file sets KESTRUNE_CROSS_PROCESSOR, KESTRUNE_CROSS_TRIPLET (the GNU triplet,
# also the multiarch directory), KESTRUNE_CROSS_ARCH (Debian's name) and
# KESTRUNE_CROSS_EMULATOR, then includes this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${KESTRUNE_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${KESTRUNE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KESTRUNE_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KESTRUNE_CROSS_TRIPLET})

# libyaml-cpp-dev is not co-installable across architectures; its foreign copy is unpacked here.
set(KESTRUNE_YAML_CPP_ROOT /opt/kestrune-${KESTRUNE_CROSS_ARCH}/usr)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Runs the tests (and their discovery) under user-mode emulation. No -L prefix: the cross
# toolchain's loader in /usr/<triplet> would then be paired with the multiarch libc of a newer
# Debian point release, and threaded programs crash.
set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRUNE_CROSS_EMULATOR})

# Keep the native (x86_64) libraries out of every search, pkg-config's included.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KESTRUNE_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake /usr/lib/x86_64-linux-gnu/cmake/CURL)
