# kl_add_test(<name> SOURCES ... LIBS ... [TIMEOUT <s>] [EACH_CASE [<suite>...]] [SLOW <pattern>...])
#
# One GoogleTest executable per source folder. The tests find the source and
# build trees through tests/common (the folders are compiled in), so a test
# binary also runs by hand. CTest runs it as follows (the list is taken from
# the binary when ctest starts):
# - one entry per test suite ("Suite.*"), its cases in one process: a
#   sanitizer process costs more to start than most cases take to run;
# - one entry per case for the suites named after EACH_CASE (every suite when
#   none is named): daemons, networks and rigs, where a case needs a process
#   and a time-out of its own;
# - the SLOW cases (gtest filter patterns: minutes of CPU under the sanitizers)
#   only where KL_TEST_SET is "slow" or "all", one entry each, label "slow":
#   scripts/test.sh runs them in a Release build of their own.
# TIMEOUT: seconds for one case (120 by default); a suite's entry gets it once
# and 20 more for each further case.
include_guard(GLOBAL)

if(KL_SANITIZE OR KL_SANITIZE_THREAD OR KL_FUZZ)
  set(kl_default_test_set quick)
else()
  set(kl_default_test_set all)
endif()
set(KL_TEST_SET ${kl_default_test_set} CACHE STRING
    "Test cases CTest runs: quick (all but the SLOW ones), slow (only them), all")
set_property(CACHE KL_TEST_SET PROPERTY STRINGS quick slow all)
if(NOT KL_TEST_SET MATCHES "^(quick|slow|all)$")
  message(FATAL_ERROR "KL_TEST_SET is quick, slow or all, not '${KL_TEST_SET}'")
endif()

set(KL_TEST_LIST_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/KlTestList.cmake)
# Every test binary (with the programs the tests run), and those that hold
# SLOW cases (all a "slow" build needs to build): what scripts/test.sh builds.
add_custom_target(kl_tests)
add_custom_target(kl_slow_tests)

function(kl_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;EACH_CASE;SLOW" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(each_case ${T_EACH_CASE})
  if("EACH_CASE" IN_LIST T_KEYWORDS_MISSING_VALUES)
    set(each_case "*")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} kl_testsupport GTest::gtest_main GTest::gmock kl_warnings)
  # Load only the shared libraries the test uses (OpenCV's image and video
  # modules alone bring some 230 more), and no position-independent binary,
  # whose relocations the loader would otherwise apply at every start.
  target_link_options(${name} PRIVATE LINKER:--as-needed -no-pie)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)

  add_dependencies(kl_tests ${name})
  if(T_SLOW)
    add_dependencies(kl_slow_tests ${name})
  elseif(KL_TEST_SET STREQUAL "slow")
    return()
  endif()

  set(base ${CMAKE_CURRENT_BINARY_DIR}/${name})
  file(GENERATE OUTPUT ${base}_include.cmake CONTENT
"if(EXISTS \"$<TARGET_FILE:${name}>\")
  if(NOT EXISTS \"${base}_tests.cmake\" OR
     NOT \"${base}_tests.cmake\" IS_NEWER_THAN \"$<TARGET_FILE:${name}>\" OR
     NOT \"${base}_tests.cmake\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR
     NOT \"${base}_tests.cmake\" IS_NEWER_THAN \"${KL_TEST_LIST_SCRIPT}\")
    include(\"${KL_TEST_LIST_SCRIPT}\")
    kl_list_tests(\"$<TARGET_FILE:${name}>\" \"${CMAKE_CURRENT_BINARY_DIR}\" \"${base}_tests.cmake\"
                  ${KL_TEST_SET} ${T_TIMEOUT} \"${each_case}\" \"${T_SLOW}\")
  endif()
  include(\"${base}_tests.cmake\")
else()
  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()
