# Most translation units include the same Asio, Beast, JSON and GoogleTest headers, and parsing
# them is a large share of the build. Two targets precompile those headers once (one without and
# one with GoogleTest); every library, program and test reuses one of them. The fuzz build (clang)
# turns this off.
option(KIVO_PCH "reuse precompiled headers of Asio, Beast, JSON and GoogleTest" ON)

function(kivo_use_pch name holder)
  if(KIVO_PCH)
    target_precompile_headers(${name} REUSE_FROM ${holder})
    # With the precompiled header, g++ 12 reports std::string copies inlined from its own
    # char_traits.h as out of bounds (array-bounds, stringop-overflow, stringop-overread); the
    # same code compiled without it is clean of all three.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE -Wno-array-bounds -Wno-stringop-overflow
                                             -Wno-stringop-overread)
    endif()
  endif()
endfunction()

# kivo_library(name SOURCES ... DEPS ...): a static library with the project's warnings.
function(kivo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  kivo_use_pch(${name} kivo_pch)
endfunction()

# kivo_program(name SOURCES ... DEPS ...): an installed executable.
function(kivo_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  kivo_use_pch(${name} kivo_pch)
  install(TARGETS ${name} RUNTIME DESTINATION bin)
endfunction()

# kivo_test(name SOURCES ... DEPS ... [ENV VAR=value ...] [LABELS ...]): one GoogleTest binary,
# registered as one CTest test. ENV entries may use generator expressions such as
# $<TARGET_FILE:corrin>, so tests find built programs without machine paths.
function(kivo_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  kivo_use_pch(${name} kivo_pch_test)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  if(ARG_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENV}")
  endif()
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# kivo_use_test_engine(test ...) and the test-engine fixture (a real Docker engine per test run).
include(${CMAKE_CURRENT_LIST_DIR}/test_engine.cmake)
