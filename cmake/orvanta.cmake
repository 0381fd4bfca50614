# orvanta_component(NAME SOURCES ... [DEPS ...])
# One static library per component, named orvanta_<NAME>; include paths start below core/pkg.
function(orvanta_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(orvanta_${name} STATIC ${ARG_SOURCES})
  target_include_directories(orvanta_${name} PUBLIC ${CMAKE_SOURCE_DIR}/core/pkg)
  target_link_libraries(orvanta_${name} PUBLIC ${ARG_DEPS})
endfunction()

# orvanta_test(NAME SOURCES ... [DEPS ...]): one GoogleTest binary per component, registered with CTest.
function(orvanta_test name)
  if(NOT ORVANTA_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_test ${ARG_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_test
    PROPERTIES ENVIRONMENT "TZ=Europe/Berlin"
    DISCOVERY_TIMEOUT 60)
endfunction()
