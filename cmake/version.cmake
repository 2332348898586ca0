# Build information is stamped into one generated source at configure time,
# so only that file recompiles when it changes.
execute_process(COMMAND git describe --tags --always --dirty
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE HALVO_GIT_DESCRIBE
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND git rev-parse --short HEAD
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE HALVO_GIT_COMMIT
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(HALVO_GIT_DESCRIBE MATCHES "^v[0-9]")
  set(HALVO_VERSION ${HALVO_GIT_DESCRIBE})
else()
  set(HALVO_VERSION "v0.0.0-dev")
endif()
if(NOT HALVO_GIT_COMMIT)
  set(HALVO_GIT_COMMIT "unknown")
endif()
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
