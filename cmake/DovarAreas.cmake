# One static library per area: public headers under src/<area>/include.
function(dovar_area name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(dovar_${name} STATIC ${A_SOURCES})
  target_include_directories(dovar_${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(dovar_${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# The language model's OpenMP threads wait at every graph step; spinning
# there starves the tests that run beside them (ten times slower on a busy
# machine). libgomp reads this before main, so it must come from outside.
set(DOVAR_TEST_ENVIRONMENT "OMP_WAIT_POLICY=passive")

# Suites whose tests each run for many seconds (two-device and convergence
# runs, whole sync rounds against a server): one process per test, so that
# no suite's shared run comes near the two-minute limit on a busy machine.
set(DOVAR_GTEST_ALONE "^(seeds/|removal/|kept_changes$|pairing_two_devices$|recovery_two_devices$|hostile_cloud$|folder_share$|block$|sync_snapshot$)")

# A GoogleTest program of one area; its tests carry the area's name as label.
# ALONE <regex>: further suites that need a process per test (state a library
# reads once per process, such as GLib's home folder).
function(dovar_test area name)
  cmake_parse_arguments(T "" "ALONE" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(alone "${DOVAR_GTEST_ALONE}")
  if(T_ALONE)
    set(alone "${alone}|${T_ALONE}")
  endif()
  dovar_discover_tests(${name}
    ALONE "${alone}"
    PROPERTIES LABELS ${area} ENVIRONMENT "${DOVAR_TEST_ENVIRONMENT}")
endfunction()
