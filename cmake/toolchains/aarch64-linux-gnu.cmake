# Cross build for 64-bit ARM on Debian: the cross compiler from
# g++-aarch64-linux-gnu, the arm64 libraries installed beside the native ones
# by multiarch (dpkg --add-architecture arm64), and qemu-aarch64 from
# qemu-user-static to run what was built (tests, the devplane's agent).
#   cmake -S . -B build-arm64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
# scripts/setup arm64 installs all of it; scripts/package arm64 packages it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_STRIP aarch64-linux-gnu-strip)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Headers are shared between the architectures in /usr/include; libraries
# and their CMake packages come from the multiarch directory only.
set(CMAKE_FIND_ROOT_PATH /usr/lib/aarch64-linux-gnu /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test executables run through the emulator: ctest and gtest's discovery
# both use this launcher.
find_program(HALVO_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(HALVO_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HALVO_QEMU_AARCH64})
endif()
