# Cross build for 32-bit ARM (armhf: ARMv7 with hardware floating point,
# the Raspberry Pi OS and Debian armhf ABI): the cross compiler from
# g++-arm-linux-gnueabihf, the armhf libraries installed beside the native
# ones by multiarch (dpkg --add-architecture armhf), and qemu-arm from
# qemu-user-static to run what was built (tests, the devplane's agent).
#   cmake -S . -B build-armhf -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
# scripts/setup armhf installs all of it; scripts/package armhf packages it.
set(HALVO_CROSS_TRIPLET arm-linux-gnueabihf)
set(HALVO_CROSS_PROCESSOR armv7l)
set(HALVO_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

# g++ notes at every std::vector of small records that their passing
# changed in GCC 7.1; nothing here is linked against code that old.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
