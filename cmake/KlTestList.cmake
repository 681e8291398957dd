# kl_list_tests(): run by ctest (through the include file kl_add_test writes)
# whenever a test binary is newer than its list; writes the CTest entries of
# the binary's cases into <out> as cmake/KlTest.cmake describes.

# ctest reads its files under the oldest policies; the functions keep these.
cmake_policy(VERSION 3.16)

# A gtest filter pattern (* and ?) as an anchored regular expression.
function(kl_glob_regex pattern out)
  string(REGEX REPLACE "([][.+^$()|\\])" "\\\\\\1" re "${pattern}")
  string(REPLACE "*" ".*" re "${re}")
  string(REPLACE "?" "." re "${re}")
  set(${out} "^${re}$" PARENT_SCOPE)
endfunction()

function(kl_list_tests exe workdir out set timeout each_case slow)
  execute_process(COMMAND "${exe}" --gtest_list_tests WORKING_DIRECTORY "${workdir}" TIMEOUT 300
                  OUTPUT_VARIABLE listing RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${exe} --gtest_list_tests failed (${result}):\n${listing}")
  endif()
  set(slow_res "")
  foreach(p IN LISTS slow)
    kl_glob_regex("${p}" re)
    list(APPEND slow_res "${re}")
  endforeach()
  string(REPLACE ";" ":" slow_filter "${slow}")

  # Suites in the order listed, each with its cases ("Suite.Case", comments
  # such as "# GetParam() = ..." dropped); other lines are what the binary
  # logs at start.
  string(REGEX REPLACE "[ ]+#[^\n]*" "" listing "${listing}")
  string(REGEX REPLACE "[][;]" "_" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set(cases_${suite} "")
    elseif(line MATCHES "^  (.+)$" AND DEFINED suite)
      list(APPEND cases_${suite} "${suite}.${CMAKE_MATCH_1}")
    endif()
  endforeach()

  set(script "")
  foreach(suite IN LISTS suites)
    set(whole "")
    foreach(name IN LISTS cases_${suite})
      set(is_slow FALSE)
      foreach(re IN LISTS slow_res)
        if(name MATCHES "${re}")
          set(is_slow TRUE)
        endif()
      endforeach()
      if(is_slow)
        if(NOT set STREQUAL "quick")
          string(APPEND script
            "add_test([==[${name}]==] \"${exe}\" [==[--gtest_filter=${name}]==])\n"
            "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY \"${workdir}\" "
            "TIMEOUT ${timeout} LABELS slow SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==])\n")
        endif()
      elseif(NOT set STREQUAL "slow")
        if(each_case STREQUAL "*" OR suite IN_LIST each_case)
          string(APPEND script
            "add_test([==[${name}]==] \"${exe}\" [==[--gtest_filter=${name}]==])\n"
            "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY \"${workdir}\" "
            "TIMEOUT ${timeout} SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==])\n")
        else()
          list(APPEND whole "${name}")
        endif()
      endif()
    endforeach()
    list(LENGTH whole n)
    if(n GREATER 0)
      # Skips are not reported for a whole suite: one skipped case would hide the others.
      set(filter "${suite}.*")
      if(slow_filter)
        string(APPEND filter "-${slow_filter}")
      endif()
      math(EXPR suite_timeout "${timeout} + 20 * (${n} - 1)")
      string(APPEND script
        "add_test([==[${suite}.*]==] \"${exe}\" [==[--gtest_filter=${filter}]==])\n"
        "set_tests_properties([==[${suite}.*]==] PROPERTIES WORKING_DIRECTORY \"${workdir}\" "
        "TIMEOUT ${suite_timeout})\n")
    endif()
  endforeach()
  file(WRITE "${out}" "${script}")
endfunction()
