# Cross build for 64-bit Arm Linux with Debian's cross compiler and the
# :arm64 multiarch development packages (scripts/setup.sh --aarch64). Test
# programs, gtest's test discovery included, run under qemu-aarch64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries and CMake packages come from the multiarch folders
# (/usr/lib/aarch64-linux-gnu), which find_package searches through
# CMAKE_LIBRARY_ARCHITECTURE; headers are shared by both architectures.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The emulated CPU is qemu's "max" (SVE2, every vector length) unless
# QEMU_CPU says otherwise; the tests set it to select NEON or a length.
# Programs run against the multiarch root's loader and libraries (:arm64
# packages): the cross compiler's own copy of the C library in
# /usr/aarch64-linux-gnu, mixed with the :arm64 libraries, hangs the OpenMP
# runtime's second thread.
find_program(WB_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${WB_QEMU_AARCH64};-L;/")
