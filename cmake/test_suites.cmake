# Run after each link of a test binary (cmake -DORVANTA_LIST_ONLY=ON -P <its include file>), so
# that the listing is part of the build, and by CTest before it runs any test, which then only
# reads the list unless it is missing or stale (see orvanta_test): lists the suites of one
# GoogleTest binary and registers them as tests: each suite of the table of costs that takes at
# least ORVANTA_ALONE_COST seconds alone; the shorter ones of the table together, in batches of
# about that cost, registered with the sum of their costs; the others in batches of up to
# ORVANTA_SUITES_PER_PROCESS consecutive suites, one process each. A sanitized process costs one
# to three seconds of start-up and exit (registering and scanning the checks' static data), more
# than most suites take; the output of a failing test names its failing tests.
# The list is made again only when the binary, or the file that sets these variables, is newer
# than it.
#
# Input variables: BIN (the binary), OUT (the generated list), NAME (the test name prefix),
# WORKDIR, ENV (a list of NAME=VALUE), WHOLE (register the binary as one test), LAUNCHER (a
# command put in front of each test; the listing runs the binary alone), COSTS (the table of the
# longest tests' costs, cmake/test_costs.cmake; the list is made again when it or this file is
# newer), ORVANTA_LIST_ONLY (make the list, register nothing).

if(NOT EXISTS "${BIN}")
  if(NOT ORVANTA_LIST_ONLY)
    add_test("${NAME}_NOT_BUILT" "${NAME}_NOT_BUILT")
  endif()
  return()
endif()

set(launcher "")
foreach(word IN LISTS LAUNCHER)
  string(APPEND launcher "[==[${word}]==] ")
endforeach()

include("${COSTS}")

set(ORVANTA_SUITES_PER_PROCESS 10)
set(ORVANTA_ALONE_COST 20)

# orvanta_add_suites(SUITES COST): appends to `tests` one test that runs these suites in one
# process, named <binary>.<suite>[+<suite>...].
function(orvanta_add_suites suites cost)
  string(REPLACE ";" "+" joined "${suites}")
  set(test "${NAME}.${joined}")
  list(TRANSFORM suites APPEND ".*" OUTPUT_VARIABLE patterns)
  string(REPLACE ";" ":" filter "${patterns}")
  string(APPEND tests "add_test([==[${test}]==] ${launcher} [==[${BIN}]==] [==[--gtest_filter=${filter}]==])\n")
  string(APPEND tests "set_tests_properties([==[${test}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==] ENVIRONMENT [==[${ENV}]==] COST ${cost})\n")
  set(tests "${tests}" PARENT_SCOPE)
endfunction()

if(NOT EXISTS "${OUT}" OR "${BIN}" IS_NEWER_THAN "${OUT}" OR "${COSTS}" IS_NEWER_THAN "${OUT}"
   OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${OUT}" OR "${CMAKE_PARENT_LIST_FILE}" IS_NEWER_THAN "${OUT}")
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
      if(NOT ORVANTA_LIST_ONLY)
        add_test("${NAME}_NOT_LISTED" "${CMAKE_COMMAND}" -P "${OUT}.failed.cmake")
      endif()
      file(REMOVE "${OUT}")
      return()
    else()
      string(REPLACE ";" "\\;" listing "${listing}")
      string(REPLACE "\n" ";" lines "${listing}")
      set(count 0)
      set(batch "")
      set(costed "")
      set(costed_sum 0)
      foreach(line IN LISTS lines)
        # Suites start at the line's beginning and end in a dot; test names are indented.
        if(line MATCHES "^([A-Za-z0-9_/]+)\\.( .*)?$")
          set(suite "${CMAKE_MATCH_1}")
          orvanta_test_cost("${NAME}.${suite}" cost)
          if(NOT cost LESS ORVANTA_ALONE_COST)
            orvanta_add_suites("${suite}" ${cost})
          elseif(cost GREATER 0)
            list(APPEND costed "${suite}")
            math(EXPR costed_sum "${costed_sum} + ${cost}")
            if(NOT costed_sum LESS ORVANTA_ALONE_COST)
              orvanta_add_suites("${costed}" ${costed_sum})
              set(costed "")
              set(costed_sum 0)
            endif()
          else()
            list(APPEND batch "${suite}")
            list(LENGTH batch size)
            if(size EQUAL ORVANTA_SUITES_PER_PROCESS)
              orvanta_add_suites("${batch}" 0)
              set(batch "")
            endif()
          endif()
          math(EXPR count "${count} + 1")
        endif()
      endforeach()
      if(costed)
        orvanta_add_suites("${costed}" ${costed_sum})
      endif()
      if(batch)
        orvanta_add_suites("${batch}" 0)
      endif()
      if(count EQUAL 0)
        string(APPEND tests "add_test([==[${NAME}_NO_SUITES]==] ${CMAKE_COMMAND} -E false)\n")
      endif()
    endif()
  endif()
  file(WRITE "${OUT}" "${tests}")
endif()
if(NOT ORVANTA_LIST_ONLY)
  include("${OUT}")
endif()
