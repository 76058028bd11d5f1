# Test programs need not run like the product: -Og with line tables halves their
# compile time and still gives backtraces with lines. Set it to "-g" for full
# debug information in a test being debugged.
set(SONVEX_TEST_COMPILE_OPTIONS "-Og;-g1" CACHE STRING
    "Compile options of the test programs and tools in RelWithDebInfo builds")

# Gives a test program or test tool the test compile options.
function(sonvex_test_compile_options target)
  target_compile_options(${target} PRIVATE
                         "$<$<CONFIG:RelWithDebInfo>:${SONVEX_TEST_COMPILE_OPTIONS}>")
endfunction()

# sonvex_test_program(<target> LABEL <label> [PROPERTIES <name value>...])
#
# Gives a gtest program the test compile options and registers its tests with
# ctest under the label. Tests of a suite whose name ends in "Live" judge audio
# played in real time (a tone through a null sink, an output reopen, a phone
# streaming to the server): they get the label "live-audio" instead (the
# discovery cannot carry a list of labels) and RUN_SERIAL, so that no other test
# competes with them for the processors, and ./dev test runs them in a pass of
# their own after the others.
function(sonvex_test_program target)
  cmake_parse_arguments(ARG "" "LABEL" "PROPERTIES" ${ARGN})
  sonvex_test_compile_options(${target})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_FILTER "-*Live.*"
                       PROPERTIES LABELS ${ARG_LABEL} ${ARG_PROPERTIES})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_FILTER "*Live.*"
                       PROPERTIES LABELS live-audio RUN_SERIAL TRUE ${ARG_PROPERTIES})
endfunction()

# sonvex_component(<target> DIR <folder> [PROGRAM <file>] DEPS <libs...> [TEST_DEPS <libs...>])
#
# One static library per component folder. Sources are collected from the folder
# and its sub-folders; x_test.cpp files form the component's test program and
# x_bench.cpp files its benchmark program, so adding a unit needs no edit here.
# With PROGRAM, that file (relative to the folder) is the program <target> and
# the rest is the library <target>-lib, which the tests link.
function(sonvex_component target)
  cmake_parse_arguments(ARG "" "DIR;PROGRAM" "DEPS;TEST_DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  # oracle/ and wabt/ folders build as targets of their own.
  list(FILTER all_sources EXCLUDE REGEX "/(oracle|wabt)/")
  set(program ${target})
  if(ARG_PROGRAM)
    list(REMOVE_ITEM all_sources ${dir}/${ARG_PROGRAM})
    set(target ${target}-lib)
  endif()
  set(lib_sources ${all_sources})
  list(FILTER lib_sources EXCLUDE REGEX "_(test|bench)\\.cpp$")
  set(test_sources ${all_sources})
  list(FILTER test_sources INCLUDE REGEX "_test\\.cpp$")
  set(bench_sources ${all_sources})
  list(FILTER bench_sources INCLUDE REGEX "_bench\\.cpp$")
  # Test helpers shared by several tests of the component: x_testing.cpp.
  set(testing_sources ${lib_sources})
  list(FILTER testing_sources INCLUDE REGEX "_testing\\.cpp$")
  list(FILTER lib_sources EXCLUDE REGEX "_testing\\.cpp$")

  # x_avx2.cpp holds 256-bit kernels: AVX2 without FMA, so that they round like
  # the baseline build; the caller picks them at run time.
  set(avx2_sources ${lib_sources})
  list(FILTER avx2_sources INCLUDE REGEX "_avx2\\.cpp$")
  if(avx2_sources)
    set_property(SOURCE ${avx2_sources} APPEND PROPERTY COMPILE_OPTIONS -mavx2 -mno-fma)
  endif()

  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()

  if(ARG_PROGRAM)
    add_executable(${program} ${dir}/${ARG_PROGRAM})
    target_link_libraries(${program} PRIVATE ${target})
  endif()

  if(test_sources)
    add_executable(${program}-tests ${test_sources} ${testing_sources})
    target_link_libraries(${program}-tests PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${program}-tests PRIVATE SONVEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                               SONVEX_BINARY_DIR="${CMAKE_BINARY_DIR}")
    sonvex_test_program(${program}-tests LABEL ${program}
                          PROPERTIES ENVIRONMENT "SONVEX_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endif()

  if(bench_sources AND SONVEX_BENCHMARKS)
    string(REPLACE "sonvex-" "bench_" bench_target ${program})
    add_executable(${bench_target} ${bench_sources} ${testing_sources})
    # Shared test helpers may use gtest assertions.
    target_link_libraries(${bench_target} PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gtest benchmark::benchmark_main)
    target_compile_definitions(${bench_target} PRIVATE SONVEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                               SONVEX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  endif()
endfunction()

# sonvex_source_deps(<target> <source> <libs...>)
#
# Compiles one source of <target> with the include directories and options of
# the libraries and links them into <target>, without handing their flags to the
# target's other sources or to its users.
function(sonvex_source_deps target source)
  set(flags)
  foreach(lib IN LISTS ARGN)
    get_target_property(dirs ${lib} INTERFACE_INCLUDE_DIRECTORIES)
    get_target_property(options ${lib} INTERFACE_COMPILE_OPTIONS)
    foreach(d IN LISTS dirs)
      # The compiler's own directories keep their place in its search order.
      if(d AND NOT d IN_LIST CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
        list(APPEND flags "-isystem${d}")
      endif()
    endforeach()
    if(options)
      list(APPEND flags ${options})
    endif()
    target_link_libraries(${target} PRIVATE $<LINK_ONLY:${lib}>)
  endforeach()
  set_property(SOURCE ${source} APPEND PROPERTY COMPILE_OPTIONS ${flags})
endfunction()
