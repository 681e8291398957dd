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
    TEST_LIST ${name}_TESTS
    PROPERTIES TIMEOUT 120)
  # The discovered tests' properties are passed on as a flat list, which would
  # split a multi-variable ENVIRONMENT value; set it after discovery instead.
  set(env "KL_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR}/data;KL_TEST_BIN=${CMAKE_BINARY_DIR};KL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  set(envfile ${CMAKE_CURRENT_BINARY_DIR}/${name}_env.cmake)
  file(WRITE ${envfile} "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \"${env}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${envfile})
endfunction()
