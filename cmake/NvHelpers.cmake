# nv_add_test(<name> LABELS <label>... SOURCES <file>... [LIBS <lib>...] [RESOURCE_LOCK <res>...]
#             [OWN_MAIN])
# OWN_MAIN: one of LIBS brings main() (the wizard's tests start a QApplication).
# One GoogleTest executable registered as a single CTest test, so a fixture
# that starts daemons does it once per executable.
function(nv_add_test name)
  cmake_parse_arguments(T "OWN_MAIN" "TIMEOUT" "LABELS;SOURCES;LIBS;RESOURCE_LOCK;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} nvtest_verdict GTest::gtest GTest::gmock)
  if(NOT T_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  if(T_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  if(T_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
endfunction()

# nv_add_fuzzer(<name> SOURCES <file>... [LIBS <lib>...])
# Built only in the fuzz build (clang, -DNV_FUZZ=ON); scripts/test runs every
# target briefly.
function(nv_add_fuzzer name)
  if(NOT NV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  # The tree is already built with coverage and both sanitizers; the
  # harness only adds libFuzzer's own main.
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY NV_FUZZERS ${name})
endfunction()

# nv_add_benchmark(<name> SOURCES <file>... [LIBS <lib>...])
# Only in a build with NV_BENCHMARKS on (benchmarks/ is added then).
function(nv_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
