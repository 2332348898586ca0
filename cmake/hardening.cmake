# Debian's hardening for the released agent: the flags dpkg-buildflags gives
# a package built with every hardening feature (fortified libc calls, strong
# stack protector, format checks, full RELRO with immediate binding; PIE is
# the compiler's default), so that the package passes lintian's hardening
# checks. Taken from dpkg-buildflags rather than written out here, so they
# follow what the Debian release in use considers hardened.
#
# Only the hardening flags are kept: the build type still chooses
# optimisation and debug information, and source paths stay as they are.
# Configuration fails when HALVO_HARDENING is on and dpkg-buildflags
# (dpkg-dev) is missing, rather than packaging an unhardened agent.
if(NOT HALVO_HARDENING)
  return()
endif()
if(HALVO_ASAN OR HALVO_TSAN)
  message(FATAL_ERROR "HALVO_HARDENING is for release builds, not sanitizer builds")
endif()
find_program(HALVO_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT HALVO_DPKG_BUILDFLAGS)
  message(FATAL_ERROR "HALVO_HARDENING needs dpkg-buildflags: install dpkg-dev (scripts/setup does)")
endif()

# A cross build takes the flags Debian gives its target architecture.
include(cmake/debian_arch.cmake)
function(_halvo_hardening_flags kind out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_HOST_ARCH=${HALVO_DEB_ARCH}
            ${HALVO_DPKG_BUILDFLAGS} --get ${kind}
    OUTPUT_VARIABLE text OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
  endif()
  separate_arguments(flags UNIX_COMMAND "${text}")
  list(FILTER flags EXCLUDE REGEX "^-(g|O[0-9s]?|ffile-prefix-map=.*|fdebug-prefix-map=.*)$")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

_halvo_hardening_flags(CPPFLAGS _cppflags)
_halvo_hardening_flags(CXXFLAGS _cxxflags)
_halvo_hardening_flags(LDFLAGS _ldflags)
set(_compile ${_cppflags} ${_cxxflags})
list(JOIN _compile " " _compile_text)
list(JOIN _ldflags " " _link_text)
message(STATUS "Hardening: compile ${_compile_text}; link ${_link_text}")
target_compile_options(halvo_settings INTERFACE ${_compile})
target_link_options(halvo_settings INTERFACE ${_ldflags})
