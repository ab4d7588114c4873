# The part of the static toolchains that is the same for every processor: the toolchain file sets
# KESTRUNE_STATIC_ARCH (Debian's name, as scripts/static-deps.sh takes it), and for a cross build
# KESTRUNE_CROSS_PROCESSOR, KESTRUNE_CROSS_TRIPLET and KESTRUNE_CROSS_EMULATOR, then includes
# this file. Every library comes from the root that scripts/static-deps.sh built, none from the
# host's multiarch directories; the header-only ones are linked into that root from the host.
if(DEFINED ENV{KESTRUNE_STATIC_CACHE})
  set(KESTRUNE_STATIC_ROOT "$ENV{KESTRUNE_STATIC_CACHE}/${KESTRUNE_STATIC_ARCH}/root")
else()
  set(KESTRUNE_STATIC_ROOT "/var/cache/kestrune-static/${KESTRUNE_STATIC_ARCH}/root")
endif()
if(NOT EXISTS "${KESTRUNE_STATIC_ROOT}/usr/lib/libcurl.a")
  message(FATAL_ERROR "no static libraries in ${KESTRUNE_STATIC_ROOT}: run scripts/static-deps.sh ${KESTRUNE_STATIC_ARCH}")
endif()

if(KESTRUNE_CROSS_TRIPLET)
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR ${KESTRUNE_CROSS_PROCESSOR})
  set(CMAKE_C_COMPILER ${KESTRUNE_CROSS_TRIPLET}-gcc)
  set(CMAKE_CXX_COMPILER ${KESTRUNE_CROSS_TRIPLET}-g++)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRUNE_CROSS_EMULATOR})
endif()

set(CMAKE_FIND_ROOT_PATH "${KESTRUNE_STATIC_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(KESTRUNE_YAML_CPP_ROOT "${KESTRUNE_STATIC_ROOT}/usr")
set(ENV{PKG_CONFIG_LIBDIR} "${KESTRUNE_STATIC_ROOT}/usr/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
