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
# reads once per process, such as GLib's home folder). COST <n>: the least
# cost of the program's entries, for a program whose few tests are long.
function(dovar_test area name)
  cmake_parse_arguments(T "" "ALONE;COST" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(alone "${DOVAR_GTEST_ALONE}")
  if(T_ALONE)
    set(alone "${alone}|${T_ALONE}")
  endif()
  dovar_discover_tests(${name}
    ALONE "${alone}"
    COST "${T_COST}"
    PROPERTIES LABELS ${area} ENVIRONMENT "${DOVAR_TEST_ENVIRONMENT}")
endfunction()

# Paths into the clone or its build folder for one test program, as
# NAME value pairs; values may be generator expressions. NAME becomes a macro
# that returns the value at run time; the files using one include
# "support/test_paths.h". A path compiled into a source would make its cached
# object serve only this clone.
function(dovar_test_paths target)
  get_target_property(done ${target} DOVAR_TEST_PATHS)
  if(done)
    message(FATAL_ERROR "dovar_test_paths: give all of ${target}'s paths in one call")
  endif()
  set_target_properties(${target} PROPERTIES DOVAR_TEST_PATHS ON)
  set(pairs ${ARGN})
  set(rows "")
  while(pairs)
    list(POP_FRONT pairs name value)
    string(APPEND rows "      {\"${name}\", \"${value}\"},\n")
    target_compile_definitions(${target} PRIVATE "${name}=dovar_test_path(\"${name}\")")
  endwhile()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_test_paths.cpp)
  file(GENERATE OUTPUT ${out} CONTENT "#include <cstring>
#include \"support/test_paths.h\"
extern \"C\" const char* dovar_test_path(const char* name) noexcept {
  static const struct { const char* name; const char* value; } rows[] = {
${rows}  };
  for (const auto& row : rows)
    if (std::strcmp(row.name, name) == 0) return row.value;
  return \"\";
}
")
  target_sources(${target} PRIVATE ${out})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endfunction()
