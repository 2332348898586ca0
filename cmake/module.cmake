# halvo_module(NAME folder DEPS ...): a library from src/<folder>/*.cpp and,
# when tests/<folder> has *_test.cpp files, one test executable whose cases
# ctest runs one by one (so `ctest -j` spreads them over the cores).
include(GoogleTest)
find_package(GTest REQUIRED)

function(halvo_module name folder)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC halvo_settings ${M_DEPS})
  else()
    # A module whose sources have not been written yet still links.
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE halvo_settings ${M_DEPS})
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${folder}/*_test.cpp)
  if(tests AND NOT HALVO_FUZZ)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} halvo_test_support GTest::gtest_main)
    halvo_test_code(${name}_tests)
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "HALVO_BUILD_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()
