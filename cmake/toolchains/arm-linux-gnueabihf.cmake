# Cross build for 32-bit ARM (armhf: ARMv7 with hardware floating point,
# the Raspberry Pi OS and Debian armhf ABI): the cross compiler from
# g++-arm-linux-gnueabihf, the armhf libraries installed beside the native ones
# by multiarch (dpkg --add-architecture armhf), and qemu-arm from
# qemu-user-static to run what was built (tests, the devplane's agent).
#   cmake -S . -B build-armhf -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
# scripts/setup armhf installs all of it; scripts/package armhf packages it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_STRIP arm-linux-gnueabihf-strip)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# Headers are shared between the architectures in /usr/include; libraries
# and their CMake packages come from the multiarch directory only.
set(CMAKE_FIND_ROOT_PATH /usr/lib/arm-linux-gnueabihf /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test executables run through the emulator: ctest and gtest's discovery
# both use this launcher.
find_program(HALVO_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(HALVO_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HALVO_QEMU_ARM})
endif()

# g++ notes at every std::vector of small records that their passing
# changed in GCC 7.1; nothing here is linked against code that old.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
