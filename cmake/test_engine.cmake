# The test-engine fixture: one private Docker engine per ctest run (scripts/test-engine), started
# before the first test that needs it and stopped after the last, also when tests fail. Its state
# (the engine's DOCKER_HOST, or why it did not start) is kept in <build>/test-engine.
set(KIVO_TEST_ENGINE_STATE "${PROJECT_BINARY_DIR}/test-engine")
add_test(NAME test_engine_start COMMAND "${PROJECT_SOURCE_DIR}/scripts/test-engine" start "${KIVO_TEST_ENGINE_STATE}")
add_test(NAME test_engine_stop COMMAND "${PROJECT_SOURCE_DIR}/scripts/test-engine" stop "${KIVO_TEST_ENGINE_STATE}")
set_tests_properties(test_engine_start PROPERTIES FIXTURES_SETUP kivo_test_engine SKIP_RETURN_CODE 77
                     TIMEOUT 90 LABELS fixture)
set_tests_properties(test_engine_stop PROPERTIES FIXTURES_CLEANUP kivo_test_engine TIMEOUT 90 LABELS fixture)

# kivo_use_test_engine(test ... [OWN_CONTAINERS]): the tests run against the fixture's engine
# (KIVO_TEST_ENGINE names its state; agentlib/testing/test_engine.h reads it). They hold the
# engine's lock, since containers are named after their repository, unless OWN_CONTAINERS says
# that they use container names no other test uses and free host ports. Call after the tests' own
# ENVIRONMENT is set.
function(kivo_use_test_engine)
  cmake_parse_arguments(ARG "OWN_CONTAINERS" "" "" ${ARGN})
  foreach(test ${ARG_UNPARSED_ARGUMENTS})
    set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED kivo_test_engine)
    if(NOT ARG_OWN_CONTAINERS)
      set_property(TEST ${test} APPEND PROPERTY RESOURCE_LOCK kivo_test_engine)
    endif()
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "KIVO_TEST_ENGINE=${KIVO_TEST_ENGINE_STATE}")
  endforeach()
endfunction()
