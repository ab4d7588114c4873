# Fully static build for amd64 (static-pie) with the libraries of scripts/static-deps.sh amd64.
set(KESTRUNE_STATIC_ARCH amd64)
include(${CMAKE_CURRENT_LIST_DIR}/static-toolchain.cmake)
