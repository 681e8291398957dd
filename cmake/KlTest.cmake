# kl_add_test(<name> SOURCES ... LIBS ...)
# One GoogleTest executable per source folder; each test case becomes a CTest
# test. KL_TEST_DATA points at the folder's fixture files, KL_TEST_BIN at the
# build tree (for tests that start the programs themselves).
include(GoogleTest)
function(kl_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} kl_testsupport GTest::gtest_main GTest::gmock kl_warnings)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "KL_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR}/data;KL_TEST_BIN=${CMAKE_BINARY_DIR};KL_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
               TIMEOUT 120)
endfunction()
