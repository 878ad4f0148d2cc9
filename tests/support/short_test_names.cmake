# Fails when a test's name in the listing is long enough to widen every line
# of ctest's output (ctest pads each line to the longest name): a test case
# whose parameter prints as the bytes of its value, for instance, which a
# PrintTo of its own mends.
#   cmake -DCTEST=<ctest> -DDIR=<build folder> -DLIMIT=<characters> -P short_test_names.cmake
execute_process(COMMAND ${CTEST} --test-dir ${DIR} -N OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ctest -N failed: ${status}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(long "")
foreach(line IN LISTS lines)
  if(line MATCHES "^ *Test +#[0-9]+: (.*)$")
    string(LENGTH "${CMAKE_MATCH_1}" length)
    if(length GREATER LIMIT)
      string(APPEND long "\n  ${CMAKE_MATCH_1}")
    endif()
  endif()
endforeach()
if(long)
  message(FATAL_ERROR "test names longer than ${LIMIT} characters:${long}")
endif()
