# SPDX-License-Identifier: MIT
# cmake -D BINARY=... -D SETTINGS=... -D OUTPUT=... -P qtest_functions.cmake
# Writes OUTPUT, the ctest file with one test per test function that BINARY
# -functions lists, with the settings that lamp_add_qtest wrote to SETTINGS.
# OUTPUT is removed first, so a failed listing is listed again by the next
# build and, until then, the suite fails.
cmake_minimum_required(VERSION 3.25)
include(${SETTINGS})
file(REMOVE ${OUTPUT})

# As the tests run: their environment, no window system.
set(ENV{QT_QPA_PLATFORM} offscreen)
foreach(assignment IN LISTS environment)
  string(FIND "${assignment}" "=" at)
  string(SUBSTRING "${assignment}" 0 ${at} variable)
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${assignment}" ${at} -1 value)
  set(ENV{${variable}} "${value}")
endforeach()
# A sanitizer build's leak report would fail the listing.
if(NOT DEFINED ENV{ASAN_OPTIONS})
  set(ENV{ASAN_OPTIONS} detect_leaks=0)
endif()

execute_process(COMMAND ${BINARY} -functions
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result STREQUAL "0")
  message(FATAL_ERROR "${BINARY} -functions failed (${result}): ${errors}")
endif()
set(functions "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)\\(\\)$")
    list(APPEND functions ${CMAKE_MATCH_1})
  endif()
endforeach()
if(NOT functions)
  message(FATAL_ERROR "${BINARY} -functions lists no test function:\n${listing}${errors}")
endif()
foreach(function IN LISTS in_locale resource_lock)
  if(NOT function IN_LIST functions)
    message(FATAL_ERROR "${registered_in}: ${BINARY} has no test function ${function}; "
                        "its functions: ${functions}")
  endif()
endforeach()

set(skipped_only "Totals: 2 passed, 0 failed, [1-9][0-9]* skipped")

# One test: its name, its command (arguments already bracketed) and the
# properties every test of this binary gets.
set(tests "")
macro(add_one test command labels_of_test)
  string(APPEND tests "add_test([==[${test}]==] ${command})\n"
    "set_tests_properties([==[${test}]==] PROPERTIES WORKING_DIRECTORY [==[${working_directory}]==]")
  if(NOT "${environment}" STREQUAL "")
    string(APPEND tests " ENVIRONMENT [==[${environment}]==]")
  endif()
  if(NOT "${timeout}" STREQUAL "")
    string(APPEND tests " TIMEOUT [==[${timeout}]==]")
  endif()
  if(NOT "${labels_of_test}" STREQUAL "")
    string(APPEND tests " LABELS [==[${labels_of_test}]==]")
  endif()
  # A function whose every row was skipped (a case for root, say) counts as
  # skipped; the two passes are initTestCase and cleanupTestCase.
  string(APPEND tests " SKIP_REGULAR_EXPRESSION [==[${skipped_only}]==]")
  if(lock AND (NOT resource_lock OR function IN_LIST resource_lock))
    string(APPEND tests " RESOURCE_LOCK [==[${lock}]==]")
  endif()
  string(APPEND tests ")\n")
endmacro()
foreach(function IN LISTS functions)
  set(run "[==[${BINARY}]==] ${function}")
  add_one(${name}.${function} "${run}" "${labels}")
  if(locale AND (NOT in_locale OR function IN_LIST in_locale))
    add_one(${name}.${function}.${locale} "sh [==[${in_locale_script}]==] ${locale} ${run}" "${labels};locale")
  endif()
endforeach()
file(WRITE ${OUTPUT}.new "${tests}")
file(RENAME ${OUTPUT}.new ${OUTPUT})
