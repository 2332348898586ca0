# One interface target carries every project-wide compile and link setting,
# so sanitizer and warning choices reach all libraries, tests and tools alike.
find_package(Threads REQUIRED)
# Boost.JSON and Boost.URL are linked statically and fmt is used header-only:
# three fewer shared libraries to map keeps the agent's resident memory down.
set(Boost_USE_STATIC_LIBS ON)
find_package(Boost 1.81 REQUIRED COMPONENTS json url)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)

add_library(halvo_settings INTERFACE)
target_compile_options(halvo_settings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(HALVO_WERROR)
  target_compile_options(halvo_settings INTERFACE -Werror)
endif()
# 64-bit file offsets on 32-bit targets too (armhf): a file manager meets
# files over 2 GiB, and libarchive, built so, takes the 64-bit struct stat.
# Nothing changes on 64-bit targets.
target_compile_definitions(halvo_settings INTERFACE
  _FILE_OFFSET_BITS=64
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED)
target_include_directories(halvo_settings INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(halvo_settings INTERFACE Threads::Threads fmt::fmt-header-only)

# lld links the test executables, each of which carries every module below
# it with its debug information, several times faster than ld.bfd. The
# agent's own executables keep the system linker, which packs relative
# relocations (below) where Debian's lld 14 cannot: that keeps the loader's
# table, and the pages it leaves resident, small.
set(_is_agent "$<OR:$<STREQUAL:$<TARGET_PROPERTY:NAME>,halvo-agent>,$<STREQUAL:$<TARGET_PROPERTY:NAME>,halvo-agent-next>>")
include(CheckLinkerFlag)
option(HALVO_LLD "Link the tests and tools with lld when it is installed" ON)
if(HALVO_LLD)
  check_linker_flag(CXX "-fuse-ld=lld" HALVO_HAVE_LLD)
  if(HALVO_HAVE_LLD)
    target_link_options(halvo_settings INTERFACE "$<$<NOT:${_is_agent}>:-fuse-ld=lld>")
  endif()
endif()

# Unused functions are dropped at link time, so less code is mapped.
if(NOT HALVO_ASAN AND NOT HALVO_TSAN AND NOT HALVO_FUZZ)
  target_compile_options(halvo_settings INTERFACE -ffunction-sections -fdata-sections)
  target_link_options(halvo_settings INTERFACE -Wl,--gc-sections -Wl,-O1)
  # Relative relocations packed (DT_RELR, glibc 2.36 and up): the table the
  # loader reads at start-up shrinks from about 200 KiB to a few, and so do
  # the pages it leaves resident. Checked with the system linker, whose
  # warnings count.
  check_linker_flag(CXX "-Wl,--fatal-warnings;-Wl,-z,pack-relative-relocs" HALVO_SYSTEM_LINKER_PACKS_RELOCS)
  if(HALVO_SYSTEM_LINKER_PACKS_RELOCS)
    target_link_options(halvo_settings INTERFACE "$<${_is_agent}:-Wl,-z,pack-relative-relocs>")
  endif()
endif()

if(HALVO_ASAN AND HALVO_TSAN)
  message(FATAL_ERROR "HALVO_ASAN and HALVO_TSAN cannot be combined")
endif()
if(HALVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "HALVO_FUZZ needs clang (libFuzzer): configure with CXX=clang++-15")
  endif()
  if(HALVO_ASAN OR HALVO_TSAN)
    message(FATAL_ERROR "HALVO_FUZZ brings its own sanitizers: leave HALVO_ASAN and HALVO_TSAN off")
  endif()
endif()
# Builds that exist to run the suite (scripts/test, every sanitizer build):
# line tables (-g1) are all that failure reports, sanitizers and perf need
# for file and line, and they compile about a fifth faster and link objects
# a third the size of full debug information.
option(HALVO_LINE_TABLES "Debug information as line tables only (-g1)" OFF)
if(HALVO_ASAN OR HALVO_TSAN OR HALVO_FUZZ OR HALVO_LINE_TABLES)
  target_compile_options(halvo_settings INTERFACE -g1)
endif()
# Sanitizer builds optimise at -O1, as the sanitizers' authors advise: their
# reports stay exact, the instrumented code still runs at a useful speed, and
# it compiles about a third faster than at -O2.
if((HALVO_ASAN OR HALVO_TSAN OR HALVO_FUZZ) AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  string(REPLACE "-O2" "-O1" CMAKE_CXX_FLAGS_RELWITHDEBINFO "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")
endif()

# The test programs' own code is not optimised: it waits on processes,
# sockets and containers, and gains nothing from -O2, while GoogleTest's
# macros make it the larger half of every build's compile time (-O0 compiles
# it about a third faster, and under the sanitizers more than half). The
# modules they test keep the build's optimisation. A hardened build
# (fortified libc calls need optimisation) leaves them as they are.
function(halvo_test_code target)
  if(NOT HALVO_HARDENING)
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()
if(HALVO_ASAN)
  # g++ 12 reports false "may be used uninitialized" warnings inside the
  # standard library (std::regex, std::function) once sanitizers instrument it.
  target_compile_options(halvo_settings INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                         -fno-sanitize-recover=undefined -Wno-maybe-uninitialized)
  target_link_options(halvo_settings INTERFACE -fsanitize=address,undefined)
endif()
if(HALVO_FUZZ)
  # Every module carries the fuzzer's coverage counters (fuzzer-no-link) so
  # that libFuzzer steers by the project's code, not only the targets'.
  # clang 15 announces concepts at a level below what libstdc++ 12 wants
  # before it declares std::expected, which every module uses.
  target_compile_options(halvo_settings INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                         -fno-sanitize-recover=undefined -fno-omit-frame-pointer
                         -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined)
  target_link_options(halvo_settings INTERFACE -fsanitize=address,undefined)
endif()
if(HALVO_TSAN)
  # Asio's fences are correct but g++ warns that ThreadSanitizer cannot see them.
  target_compile_options(halvo_settings INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(halvo_settings INTERFACE -fsanitize=thread)
endif()
