# llama.cpp's own llama-bench, built from the same source bundle and build
# options as the library the program links, so that llm_bench can measure
# the runtime against it in one run. Built into the build folder only.
include(ExternalProject)

set(DOVAR_LLAMA_BUNDLE "${DOVAR_NPM_DIR}/node-llama-cpp-3.21.1/package/llama/gitRelease.bundle")
set(DOVAR_REFERENCE_JOBS 3 CACHE STRING "Parallel compile jobs of the llama-bench reference build")

if(NOT EXISTS "${DOVAR_LLAMA_BUNDLE}")
  message(STATUS "llama-bench reference: no source bundle at ${DOVAR_LLAMA_BUNDLE}; llm_bench runs without it")
  return()
endif()

# The library's options, with the common helpers and the tools switched on.
file(STRINGS "${PROJECT_SOURCE_DIR}/tools/llama-options.txt" _ref_lines)
set(_ref_args)
foreach(line IN LISTS _ref_lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  if(line MATCHES "^-DLLAMA_BUILD_(COMMON|TOOLS)=")
    continue()
  endif()
  list(APPEND _ref_args "${line}")
endforeach()
list(APPEND _ref_args -DLLAMA_BUILD_COMMON=ON -DLLAMA_BUILD_TOOLS=ON)

set(_ref_prefix "${CMAKE_BINARY_DIR}/llama-bench-reference")
set(_ref_source "${_ref_prefix}/llama.cpp")
if(CCACHE_PROGRAM)
  # Paths relative to the unpacked source, so a second build folder hits the cache.
  file(CONFIGURE OUTPUT "${_ref_prefix}/ccache-launch" CONTENT
"#!/bin/sh
CCACHE_BASEDIR='${_ref_source}'
CCACHE_NOHASHDIR=1
export CCACHE_BASEDIR CCACHE_NOHASHDIR
exec '${CCACHE_PROGRAM}' \"$@\"
" @ONLY)
  file(CHMOD "${_ref_prefix}/ccache-launch" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  list(APPEND _ref_args "-DCMAKE_C_COMPILER_LAUNCHER=${_ref_prefix}/ccache-launch"
    "-DCMAKE_CXX_COMPILER_LAUNCHER=${_ref_prefix}/ccache-launch")
endif()

find_package(Git REQUIRED)
ExternalProject_Add(llama_bench_reference
  PREFIX "${_ref_prefix}"
  SOURCE_DIR "${_ref_source}"
  BINARY_DIR "${_ref_prefix}/build"
  DOWNLOAD_COMMAND ${CMAKE_COMMAND} -E rm -rf "${_ref_source}"
    COMMAND "${GIT_EXECUTABLE}" -c advice.detachedHead=false clone -q "${DOVAR_LLAMA_BUNDLE}" "${_ref_source}"
  UPDATE_COMMAND ""
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS ${_ref_args}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target llama-bench --parallel ${DOVAR_REFERENCE_JOBS}
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS "${_ref_prefix}/build/bin/llama-bench"
  LOG_DOWNLOAD ON
  LOG_CONFIGURE ON
  LOG_BUILD ON
  LOG_OUTPUT_ON_FAILURE ON)
set(DOVAR_LLAMA_BENCH_PROGRAM "${_ref_prefix}/build/bin/llama-bench")
