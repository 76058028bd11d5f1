# Test programs need not run like the product: -Og with line tables halves their
# compile time and still gives backtraces with lines. Set it to "-g" for full
# debug information in a test being debugged.
set(SONVEX_TEST_COMPILE_OPTIONS "-Og;-g1" CACHE STRING
    "Compile options of the test programs and tools in RelWithDebInfo builds")

# Test files are compiled a few to a unit: each parses gtest, the component's headers
# and often Asio, and that parsing is most of a test file's compile time.
option(SONVEX_UNITY_TESTS "Compile the test programs' files in batches" ON)
set(SONVEX_UNITY_BATCH 6 CACHE STRING "Test files per unit of a unity-built test program")
function(sonvex_unity_tests target)
  if(SONVEX_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${SONVEX_UNITY_BATCH})
    # A test's types in an anonymous namespace reach templates of the headers; in a
    # unity unit the test file is no longer the main file, and GCC would warn.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Gives a test program or test tool the test compile options.
function(sonvex_test_compile_options target)
  target_compile_options(${target} PRIVATE
                         "$<$<CONFIG:RelWithDebInfo>:${SONVEX_TEST_COMPILE_OPTIONS}>")
endfunction()

# Headers nearly every unit parses: compiled once per target instead of once per
# unit. A target gets the groups its dependencies bring: the logger and fmt always,
# nlohmann::json and Asio's coroutine basics where they are linked, gtest in tests.
set(SONVEX_PCH_BASE <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <expected>
    <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view>
    <unordered_map> <utility> <variant> <vector> "${CMAKE_SOURCE_DIR}/sonvex-log/fmt_extern.hpp"
    <spdlog/logger.h>)
set(SONVEX_PCH_JSON "${CMAKE_SOURCE_DIR}/sonvex-audio/json_instances.hpp")
set(SONVEX_PCH_ASIO <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp>
    <boost/asio/co_spawn.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/steady_timer.hpp>
    <boost/asio/ip/tcp.hpp>)
set(SONVEX_PCH_TEST <gtest/gtest.h> <gmock/gmock.h>)
option(SONVEX_PCH "Precompile the common third-party headers of each target" OFF)

# sonvex_precompile(<target> DEPS <libs...> [TEST])
function(sonvex_precompile target)
  cmake_parse_arguments(ARG "TEST" "" "DEPS" ${ARGN})
  if(NOT SONVEX_PCH)
    return()
  endif()
  set(headers ${SONVEX_PCH_BASE})
  set(json_users nlohmann_json::nlohmann_json sonvex-audio sonvex-plugin sonvex-core sonvex-desktop)
  set(asio_users Boost::headers sonvex-core sonvex-desktop)
  foreach(dep IN LISTS ARG_DEPS)
    if(dep IN_LIST json_users)
      set(json ON)
    endif()
    if(dep IN_LIST asio_users)
      set(asio ON)
    endif()
  endforeach()
  if(json)
    list(APPEND headers ${SONVEX_PCH_JSON})
  endif()
  if(asio)
    list(APPEND headers ${SONVEX_PCH_ASIO})
  endif()
  if(ARG_TEST)
    list(APPEND headers ${SONVEX_PCH_TEST})
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
  # The units that instantiate what the header declares extern must not see it.
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "/json_instances[a-z_]*\\.cpp$")
  if(sources)
    set_property(SOURCE ${sources} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
  endif()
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
    # A header compiled for the baseline target does not fit them.
    set_property(SOURCE ${avx2_sources} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
  endif()

  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    sonvex_precompile(${target} DEPS ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()

  if(ARG_PROGRAM)
    add_executable(${program} ${dir}/${ARG_PROGRAM})
    target_link_libraries(${program} PRIVATE ${target})
  endif()

  if(test_sources AND SONVEX_TESTS)
    add_executable(${program}-tests ${test_sources} ${testing_sources})
    target_link_libraries(${program}-tests PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    sonvex_precompile(${program}-tests DEPS ${ARG_DEPS} ${program} TEST)
    sonvex_unity_tests(${program}-tests)
    target_compile_definitions(${program}-tests PRIVATE SONVEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                               SONVEX_BINARY_DIR="${CMAKE_BINARY_DIR}")
    sonvex_test_program(${program}-tests LABEL ${program}
                          PROPERTIES ENVIRONMENT "SONVEX_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endif()

  if(bench_sources AND SONVEX_BENCHMARKS AND SONVEX_TESTS)
    string(REPLACE "sonvex-" "bench_" bench_target ${program})
    add_executable(${bench_target} ${bench_sources} ${testing_sources})
    # Shared test helpers may use gtest assertions.
    target_link_libraries(${bench_target} PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gtest benchmark::benchmark_main)
    sonvex_precompile(${bench_target} DEPS ${ARG_DEPS} ${program})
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

# sonvex_callgrind_gate(<name> <script>)
#
# One ctest test per row of an instruction-count script (<name>.<row>), so that the
# rows spread over the cores with the other tests instead of queueing in one test.
# Their counts match the committed baseline only in the build it was made with.
function(sonvex_callgrind_gate name script)
  if(NOT (SONVEX_TESTS AND SONVEX_BENCHMARKS AND VALGRIND AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo"))
    return()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
  execute_process(COMMAND bash ${script} --list OUTPUT_VARIABLE rows
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" rows "${rows}")
  foreach(row IN LISTS rows)
    add_test(NAME ${name}.${row}
             COMMAND bash ${script} --check ${CMAKE_BINARY_DIR} ${row})
    # Valgrind runs ~50 times slower than the program: these start first.
    set_tests_properties(${name}.${row} PROPERTIES LABELS bench TIMEOUT 900 COST 1000)
  endforeach()
endfunction()
