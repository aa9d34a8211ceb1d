# Registers a GoogleTest binary with CTest suite by suite: one CTest test per test suite, named
# after the suite, that runs the binary with --gtest_filter=<Suite>.*. A process start of a
# sanitizer binary costs about as much as a short test, so one process per suite instead of one
# per test halves the time of a test run; GoogleTest's own output still names every test that
# failed (ctest --output-on-failure shows it).
#
# orv_gtest_suites(<target> [WORKING_DIRECTORY dir] [TIMEOUT seconds-per-test] [LOCKS lock=regex ...])
#
# The binary is listed (--gtest_list_tests) when ctest starts and it is newer than the list, as
# gtest_discover_tests(DISCOVERY_MODE PRE_TEST) does. A suite gets TIMEOUT for its first test and
# a tenth of it for every further one. Suites whose name matches a LOCKS regex take that
# RESOURCE_LOCK, so they never run at the same time as the others holding it.

function(orv_gtest_suites target)
  cmake_parse_arguments(S "" "WORKING_DIRECTORY;TIMEOUT" "LOCKS" ${ARGN})
  if(NOT S_WORKING_DIRECTORY)
    set(S_WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
  endif()
  if(NOT S_TIMEOUT)
    set(S_TIMEOUT 300)
  endif()
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(bin [==[$<TARGET_FILE:${target}>]==])
set(list_file [==[${list_file}]==])
if(EXISTS \"\${bin}\")
  if(NOT EXISTS \"\${list_file}\" OR \"\${bin}\" IS_NEWER_THAN \"\${list_file}\")
    include([==[${PROJECT_SOURCE_DIR}/cmake/GTestSuites.cmake]==])
    orv_gtest_write_suites(\"\${bin}\" \"\${list_file}\" [==[${S_WORKING_DIRECTORY}]==] [==[${S_TIMEOUT}]==] [==[${target}]==] [==[${S_LOCKS}]==])
  endif()
  include(\"\${list_file}\")
else()
  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# Run by ctest (script mode): lists the binary's tests and writes the suites' add_test lines.
function(orv_gtest_write_suites bin list_file workdir timeout label locks)
  execute_process(COMMAND "${bin}" --gtest_list_tests WORKING_DIRECTORY "${workdir}" TIMEOUT 300
    RESULT_VARIABLE rc OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot list the tests of ${bin} (${rc}):\n${listing}${errors}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites)
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Za-z0-9_/]+)\\.( |$)")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set(count_${suite} 0)
    elseif(suite AND line MATCHES "^  ([A-Za-z0-9_/]+)")
      if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_" AND NOT suite MATCHES "^DISABLED_")
        math(EXPR count_${suite} "${count_${suite}} + 1")
      endif()
    endif()
  endforeach()
  set(script "")
  foreach(suite IN LISTS suites)
    if(count_${suite} EQUAL 0)
      continue()
    endif()
    math(EXPR t "${timeout} + (${count_${suite}} - 1) * ${timeout} / 10")
    set(held "")
    foreach(lock IN LISTS locks)
      if(lock MATCHES "^([^=]+)=(.*)$")
        set(name "${CMAKE_MATCH_1}")
        if(suite MATCHES "${CMAKE_MATCH_2}")
          string(APPEND held " RESOURCE_LOCK [==[${name}]==]")
        endif()
      endif()
    endforeach()
    string(APPEND script "add_test([==[${suite}]==] [==[${bin}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${workdir}]==] TIMEOUT ${t}"
      " LABELS [==[${label}]==] COST ${count_${suite}}${held})\n")
  endforeach()
  file(WRITE "${list_file}" "${script}")
endfunction()
