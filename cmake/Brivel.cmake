# Helpers shared by the subsystem folders.
#
#   brivel_add_test(NAME SOURCES... [LIBS libs...] [LABELS labels...])
#       A GoogleTest program registered with CTest (one CTest entry per test case). A case of a
#       parameterised suite is named by the suite's name generator alone: the dump of its
#       parameter's bytes stays out of the name.
#   brivel_add_bench(NAME SOURCES... [LIBS libs...])
#       A Google Benchmark program; never run by the test suite.
#   brivel_add_fuzz(NAME SOURCES... [LIBS libs...])
#       A libFuzzer target, built only with -DBRIVEL_FUZZ=ON under clang. The seed corpus of
#       target NAME lives in fuzz/corpus/NAME beside the sources' CMakeLists.txt.

include(GoogleTest)

function(brivel_add_test name)
  if(NOT BRIVEL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE BRIVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             BRIVEL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(props TIMEOUT 300)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES ${props})
endfunction()

function(brivel_add_bench name)
  if(NOT BRIVEL_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  target_compile_definitions(${name} PRIVATE BRIVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             BRIVEL_BINARY_DIR="${PROJECT_BINARY_DIR}")
endfunction()

function(brivel_add_fuzz name)
  if(NOT BRIVEL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY BRIVEL_FUZZ_TARGETS "${name}|${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name}")
endfunction()
