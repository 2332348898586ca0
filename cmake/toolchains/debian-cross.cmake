# What every cross build on Debian shares; a toolchain file of this folder
# sets HALVO_CROSS_TRIPLET (the GNU triplet, which is also Debian's
# multiarch directory), HALVO_CROSS_PROCESSOR and HALVO_CROSS_QEMU (the
# qemu-user program that runs what was built), then includes this.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${HALVO_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${HALVO_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${HALVO_CROSS_TRIPLET}-g++)
set(CMAKE_STRIP ${HALVO_CROSS_TRIPLET}-strip)
set(CMAKE_LIBRARY_ARCHITECTURE ${HALVO_CROSS_TRIPLET})

# Headers are shared between the architectures in /usr/include; libraries
# and their CMake packages come from the multiarch directory only.
set(CMAKE_FIND_ROOT_PATH /usr/lib/${HALVO_CROSS_TRIPLET} /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test executables run through the emulator: ctest and gtest's discovery
# both use this launcher.
find_program(HALVO_QEMU NAMES ${HALVO_CROSS_QEMU}-static ${HALVO_CROSS_QEMU})
if(HALVO_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HALVO_QEMU})
endif()
