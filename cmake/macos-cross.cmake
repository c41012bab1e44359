# Cross-compiles the macOS build on Linux (scripts/macos-cross): zig's clang
# with the macOS headers and libSystem symbol list that zig carries
# (tools/zig), for macOS 11.0, the release's deployment target, on arm64
# or, with -DTARNWICK_CROSS_ARCH=x86_64, on Intel: the release's two slices.
set(TARNWICK_CROSS_ARCH arm64 CACHE STRING "arm64 or x86_64")
# CMake's checks of the compiler build test projects of their own, which
# see this file again: they are told the architecture too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARNWICK_CROSS_ARCH)
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR ${TARNWICK_CROSS_ARCH})
# zig passes its -target; CMake's own -arch and -isysroot would fight it.
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")
set(CMAKE_OSX_SYSROOT "/" CACHE PATH "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")

set(_wrappers ${CMAKE_CURRENT_LIST_DIR}/macos-cross)
if(TARNWICK_CROSS_ARCH STREQUAL "arm64")
  set(CMAKE_C_COMPILER ${_wrappers}/cc)
  set(CMAKE_CXX_COMPILER ${_wrappers}/c++)
elseif(TARNWICK_CROSS_ARCH STREQUAL "x86_64")
  set(CMAKE_C_COMPILER ${_wrappers}/x86_64-cc)
  set(CMAKE_CXX_COMPILER ${_wrappers}/x86_64-c++)
else()
  message(FATAL_ERROR "TARNWICK_CROSS_ARCH is ${TARNWICK_CROSS_ARCH}, not arm64 or x86_64")
endif()
set(CMAKE_AR ${_wrappers}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_wrappers}/ranlib CACHE FILEPATH "")

# Libraries and headers come only from the prefix scripts/macos-cross lays
# out (a few header folders of this machine, googletest's among them):
# never this machine's own, which would hide a Linux-only call.
set(CMAKE_FIND_ROOT_PATH ${TARNWICK_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
