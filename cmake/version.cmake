# Build information is stamped into one generated source at configure time,
# so only that file recompiles when it changes. The version comes from one
# "git describe" and is what the agent reports; cmake/package.cmake turns
# the same text into the package's version:
#   at the tag v1.2.3                       v1.2.3
#   five commits after it                   v1.2.3-5-gabc1234
#   no release tag (a fresh clone), 183     v0.0.0-183-gabc1234
#   commits in the history
#   changed working tree                    ...-dirty appended
#   no git (an exported source tree)        v0.0.0-unknown
# "--always" makes describe answer with the commit alone when no tag is
# reachable; the commit count then keeps successive builds in order.
execute_process(COMMAND git describe --tags --match "v[0-9]*" --always --dirty
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE HALVO_GIT_DESCRIBE
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND git rev-parse --short HEAD
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE HALVO_GIT_COMMIT
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(HALVO_GIT_DESCRIBE MATCHES "^v[0-9]")
  set(HALVO_VERSION "${HALVO_GIT_DESCRIBE}")
elseif(HALVO_GIT_DESCRIBE MATCHES "^([0-9a-f]+)(-dirty)?$")
  set(_hash "${CMAKE_MATCH_1}")
  set(_dirty "${CMAKE_MATCH_2}")
  execute_process(COMMAND git rev-list --count HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _commits
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT _commits MATCHES "^[0-9]+$")
    set(_commits 0)
  endif()
  set(HALVO_VERSION "v0.0.0-${_commits}-g${_hash}${_dirty}")
else()
  set(HALVO_VERSION "v0.0.0-unknown")
endif()
if(NOT HALVO_GIT_COMMIT)
  set(HALVO_GIT_COMMIT "unknown")
endif()
message(STATUS "Version: ${HALVO_VERSION}")
string(TIMESTAMP HALVO_BUILD_TIME "%Y-%m-%dT%H:%M:%SZ" UTC)
set(HALVO_TOOLCHAIN "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  set(HALVO_PLATFORM "linux/amd64")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  set(HALVO_PLATFORM "linux/arm64")
else()
  set(HALVO_PLATFORM "linux/${CMAKE_SYSTEM_PROCESSOR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/src/platform/build_info.cpp.in
  ${PROJECT_BINARY_DIR}/generated/build_info.cpp @ONLY)
