# Cross-compiles the macOS build on Linux (scripts/macos-cross): zig's clang
# with the macOS headers and libSystem symbol list that zig carries
# (tools/zig), for arm64 macOS 11.0, the release's deployment target.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
# zig passes its -target; CMake's own -arch and -isysroot would fight it.
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")
set(CMAKE_OSX_SYSROOT "/" CACHE PATH "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")

set(_wrappers ${CMAKE_CURRENT_LIST_DIR}/macos-cross)
set(CMAKE_C_COMPILER ${_wrappers}/cc)
set(CMAKE_CXX_COMPILER ${_wrappers}/c++)
set(CMAKE_AR ${_wrappers}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_wrappers}/ranlib CACHE FILEPATH "")

# Libraries and headers come only from the prefix scripts/macos-cross lays
# out (a few header folders of this machine, googletest built for macOS):
# never this machine's own, which would hide a Linux-only call.
set(CMAKE_FIND_ROOT_PATH ${TARNWICK_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
