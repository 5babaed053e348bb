include(GoogleTest)

# zelmor_library(<name> [STATIC|SHARED] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
function(zelmor_library name)
    cmake_parse_arguments(A "SHARED" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
    if(A_SHARED)
        add_library(${name} SHARED ${A_SOURCES})
    else()
        add_library(${name} STATIC ${A_SOURCES})
        set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    endif()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
    zelmor_warnings(${name})
endfunction()

# zelmor_program(<name> SOURCES ... [LIBS ...])
function(zelmor_program name)
    cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${A_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PRIVATE ${A_LIBS})
    zelmor_warnings(${name})
endfunction()

# What every GoogleTest program compiles the same way: the sanitized build compiles
# the tests' own code unoptimized (the code under test keeps its optimization; the
# tests' sources, heavy with gtest's macros, cost three times as long to compile at
# -O2 and gain nothing from it), and gtest and gmock are parsed once for them all,
# in the precompiled header of zelmor_gtest_common, an empty test program compiled
# as they are (a header is used only where it was made with the same settings).
function(_zelmor_gtest_common name)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock Threads::Threads)
    zelmor_warnings(${name})
    target_compile_definitions(${name} PRIVATE
        ZELMOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        ZELMOR_BINARY_DIR="${PROJECT_BINARY_DIR}")
    if(ZELMOR_SANITIZE)
        target_compile_options(${name} PRIVATE -O0)
    endif()
endfunction()

# zelmor_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [OWN_PCH])
# One GoogleTest program; each test case becomes a ctest test, discovered when
# ctest runs so that sanitizer builds do not execute tests at build time. OWN_PCH:
# its libraries change how it is compiled (Qt asks for -fPIC), so it precompiles
# gtest's headers for itself.
function(zelmor_gtest name)
    cmake_parse_arguments(A "OWN_PCH" "" "SOURCES;LIBS;LABELS" ${ARGN})
    if(NOT TARGET zelmor_gtest_common)
        set(_empty ${PROJECT_BINARY_DIR}/zelmor_gtest_common.cpp)
        file(CONFIGURE OUTPUT ${_empty} CONTENT "// gtest's precompiled header only\n")
        add_executable(zelmor_gtest_common ${_empty})
        _zelmor_gtest_common(zelmor_gtest_common)
        target_link_libraries(zelmor_gtest_common PRIVATE GTest::gtest_main)
        target_precompile_headers(zelmor_gtest_common PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
    endif()
    add_executable(${name} ${A_SOURCES})
    _zelmor_gtest_common(${name})
    target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest_main)
    if(A_OWN_PCH)
        target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
    else()
        target_precompile_headers(${name} REUSE_FROM zelmor_gtest_common)
    endif()
    # NO_PRETTY_VALUES: a named case would otherwise carry the printed parameter in
    # its test name (an object's raw bytes, different in every build), so that it
    # could not be run again by name.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
        PROPERTIES LABELS "${A_LABELS};cpp" TIMEOUT 300)
endfunction()

# zelmor_benchmark(<name> SOURCES ... [LIBS ...]): Google Benchmark program, not a test.
function(zelmor_benchmark name)
    cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
    if(NOT TARGET benchmark::benchmark)
        return()
    endif()
    # A benchmark measures nothing useful under sanitizers: there it is built only
    # when asked for by name.
    if(ZELMOR_SANITIZE)
        add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
    else()
        add_executable(${name} ${A_SOURCES})
    endif()
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
    target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
    zelmor_warnings(${name})
    set_property(GLOBAL APPEND PROPERTY ZELMOR_BENCHMARKS ${name})
endfunction()

# zelmor_fuzzer(<name> SOURCES ... [LIBS ...])
# With ZELMOR_FUZZ the target is a libFuzzer program. In every other build it is
# linked with a small driver that replays the committed corpus fuzz/corpus/<name>,
# registered with ctest, so that every finding once fixed stays fixed.
function(zelmor_fuzzer name)
    cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
    set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
    if(ZELMOR_FUZZ)
        add_executable(${name} ${A_SOURCES})
        target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
        target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    else()
        add_executable(${name} ${A_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
        add_test(NAME fuzz_replay_${name} COMMAND ${name} ${corpus})
        set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS "fuzz;cpp" TIMEOUT 600)
    endif()
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/fuzz)
    target_link_libraries(${name} PRIVATE ${A_LIBS})
    zelmor_warnings(${name})
    set_property(GLOBAL APPEND PROPERTY ZELMOR_FUZZERS ${name})
    add_dependencies(fuzzers ${name})
endfunction()
