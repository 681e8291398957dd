# kl_add_test(<name> SOURCES ... LIBS ... [TIMEOUT <s>])
# One GoogleTest executable per source folder; each test case becomes a CTest
# test, given TIMEOUT seconds (120 by default). The tests find the source and build trees through tests/common (the
# folders are compiled in), so a test binary also runs by hand.
include(GoogleTest)
function(kl_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} kl_testsupport GTest::gtest_main GTest::gmock kl_warnings)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()
