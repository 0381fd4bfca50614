# Run by CTest before it runs any test (see orvanta_test): lists the suites of one GoogleTest
# binary and registers each suite as one test, so a process (and the sanitizers' start-up) is
# paid per suite, while the output of a failing suite names its failing tests. The list is made
# again only when the binary is newer than it, so relinking a test binary never runs it.
#
# Input variables: BIN (the binary), OUT (the generated list), NAME (the test name prefix),
# WORKDIR, ENV (a list of NAME=VALUE), WHOLE (register the binary as one test), LAUNCHER (a
# command put in front of each test; the listing runs the binary alone), COSTS (the table of the
# longest tests' costs, cmake/test_costs.cmake; the list is made again when it is newer).

if(NOT EXISTS "${BIN}")
  add_test("${NAME}_NOT_BUILT" "${NAME}_NOT_BUILT")
  return()
endif()

set(launcher "")
foreach(word IN LISTS LAUNCHER)
  string(APPEND launcher "[==[${word}]==] ")
endforeach()

include("${COSTS}")

if(NOT EXISTS "${OUT}" OR "${BIN}" IS_NEWER_THAN "${OUT}" OR "${COSTS}" IS_NEWER_THAN "${OUT}")
  set(tests "")
  if(WHOLE)
    string(APPEND tests "add_test([==[${NAME}]==] ${launcher} [==[${BIN}]==])\n")
    orvanta_test_cost("${NAME}" cost)
    string(APPEND tests "set_tests_properties([==[${NAME}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==] ENVIRONMENT [==[${ENV}]==] COST ${cost})\n")
  else()
    execute_process(COMMAND "${BIN}" --gtest_list_tests
      WORKING_DIRECTORY "${WORKDIR}"
      OUTPUT_VARIABLE listing ERROR_VARIABLE listing_err RESULT_VARIABLE rc TIMEOUT 120)
    if(NOT rc EQUAL 0)
      # A test that fails and says why; the list is not kept, so the next run lists again.
      file(WRITE "${OUT}.failed.cmake" "message(FATAL_ERROR [==[${BIN} --gtest_list_tests failed (${rc}): ${listing_err}]==])\n")
      add_test("${NAME}_NOT_LISTED" "${CMAKE_COMMAND}" -P "${OUT}.failed.cmake")
      file(REMOVE "${OUT}")
      return()
    else()
      string(REPLACE ";" "\\;" listing "${listing}")
      string(REPLACE "\n" ";" lines "${listing}")
      set(count 0)
      foreach(line IN LISTS lines)
        # Suites start at the line's beginning and end in a dot; test names are indented.
        if(line MATCHES "^([A-Za-z0-9_/]+)\\.( .*)?$")
          set(suite "${CMAKE_MATCH_1}")
          set(test "${NAME}.${suite}")
          string(APPEND tests "add_test([==[${test}]==] ${launcher} [==[${BIN}]==] [==[--gtest_filter=${suite}.*]==])\n")
          orvanta_test_cost("${test}" cost)
          string(APPEND tests "set_tests_properties([==[${test}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==] ENVIRONMENT [==[${ENV}]==] COST ${cost})\n")
          math(EXPR count "${count} + 1")
        endif()
      endforeach()
      if(count EQUAL 0)
        string(APPEND tests "add_test([==[${NAME}_NO_SUITES]==] ${CMAKE_COMMAND} -E false)\n")
      endif()
    endif()
  endif()
  file(WRITE "${OUT}" "${tests}")
endif()
include("${OUT}")
