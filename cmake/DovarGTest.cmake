# GoogleTest programs as CTest entries, one entry per test as with
# gtest_discover_tests, but the tests of one suite run in one process.
#
# A sanitizer-built test program spends one to three seconds before main and
# at exit (registering globals, the leak scan); with one process per test
# that start-up was most of the suite's time. Here each suite gets one
# entry, `<program>:<suite>`, that runs the whole suite once
# (tests/support/gtest_shared.sh run) and is the fixture set-up of the
# suite's test entries. Each test entry reads its own result from that run
# and prints its own output; when the run ended uncleanly (a crash, a
# sanitizer report, a missing result), the entry runs its test alone in its
# own process, as before, so every test keeps its own result.
#
# ALONE <regex>: suites whose names match keep one process per test (suites
# whose tests each run for many seconds gain nothing from sharing and would
# make one long entry). Suites of one test always run alone.
# DOVAR_GTEST_SHARED=OFF gives every test its own process again.
option(DOVAR_GTEST_SHARED "Run the tests of one GoogleTest suite in one process" ON)
set(DOVAR_GTEST_SHARED_TOOL "${PROJECT_SOURCE_DIR}/tests/support/gtest_shared.sh")
# A changed listing script lists every program's tests again, as a changed setting does.
set(DOVAR_GTEST_ADD_TESTS "${PROJECT_SOURCE_DIR}/cmake/DovarGTestAddTests.cmake")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${DOVAR_GTEST_ADD_TESTS}")
file(MD5 "${DOVAR_GTEST_ADD_TESTS}" DOVAR_GTEST_ADD_TESTS_MD5)

function(dovar_discover_tests TARGET)
  cmake_parse_arguments(_ "" "TEST_PREFIX;DISCOVERY_TIMEOUT;ALONE;COST" "PROPERTIES" ${ARGN})
  if(NOT __COST)
    set(__COST 0)
  endif()
  if(NOT __DISCOVERY_TIMEOUT)
    set(__DISCOVERY_TIMEOUT 60)
  endif()
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${TARGET}")
  set(tests_file "${base}_shared_tests.cmake")
  set(include_file "${base}_shared_include.cmake")
  # The settings go through a file, so that changing them re-lists the tests
  # without linking the program again.
  set(config "${base}_shared_config.cmake")
  string(CONCAT content
    "# listed by ${DOVAR_GTEST_ADD_TESTS_MD5}\n"
    "set(TEST_TARGET [==[${TARGET}]==])\n"
    "set(TEST_WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
    "set(TEST_PROPERTIES [==[${__PROPERTIES}]==])\n"
    "set(TEST_PREFIX [==[${__TEST_PREFIX}]==])\n"
    "set(TEST_COST ${__COST})\n"
    "set(TEST_ALONE [==[$<IF:$<BOOL:${DOVAR_GTEST_SHARED}>,${__ALONE},.>]==])\n"
    "set(RESULTS_DIR [==[${CMAKE_CURRENT_BINARY_DIR}/gtest-shared/${TARGET}]==])\n"
    "set(TOOL [==[${DOVAR_GTEST_SHARED_TOOL}]==])\n"
    "set(CTEST_FILE [==[${tests_file}]==])\n"
    "set(TEST_DISCOVERY_TIMEOUT ${__DISCOVERY_TIMEOUT})\n")
  file(GENERATE OUTPUT "${config}" CONTENT "${content}")
  add_custom_command(
    TARGET ${TARGET} POST_BUILD
    BYPRODUCTS "${tests_file}"
    COMMAND "${CMAKE_COMMAND}" -D "TEST_EXECUTABLE=$<TARGET_FILE:${TARGET}>" -D "CONFIG=${config}"
            -P "${DOVAR_GTEST_ADD_TESTS}"
    VERBATIM)
  # A changed setting (DOVAR_GTEST_SHARED) lists the tests again at the next ctest run.
  string(CONCAT include_content
    "if(EXISTS \"$<TARGET_FILE:${TARGET}>\")\n"
    "  if(NOT EXISTS \"${tests_file}\" OR \"${config}\" IS_NEWER_THAN \"${tests_file}\")\n"
    "    execute_process(COMMAND \"${CMAKE_COMMAND}\" -D \"TEST_EXECUTABLE=$<TARGET_FILE:${TARGET}>\" -D \"CONFIG=${config}\"\n"
    "      -P \"${DOVAR_GTEST_ADD_TESTS}\")\n"
    "  endif()\n"
    "  include(\"${tests_file}\")\n"
    "else()\n"
    "  add_test(${TARGET}_NOT_BUILT ${TARGET}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT "${include_file}" CONTENT "${include_content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
