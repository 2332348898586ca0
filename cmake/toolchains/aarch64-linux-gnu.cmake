# Cross build for 64-bit ARM on Debian: the cross compiler from
# g++-aarch64-linux-gnu, the arm64 libraries installed beside the native ones
# by multiarch (dpkg --add-architecture arm64), and qemu-aarch64 from
# qemu-user-static to run what was built (tests, the devplane's agent).
#   cmake -S . -B build-arm64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
# scripts/setup arm64 installs all of it; scripts/package arm64 packages it.
set(HALVO_CROSS_TRIPLET aarch64-linux-gnu)
set(HALVO_CROSS_PROCESSOR aarch64)
set(HALVO_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
