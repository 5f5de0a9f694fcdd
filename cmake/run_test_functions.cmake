# Runs the Qt Test program PROGRAM with every test function it lists (its option -functions)
# except those named in EXCEPT (separated by commas), which CTest runs as tests of their own. Fails when the
# program fails, when it lists no function, or when one named in EXCEPT is not among those it
# lists: a function renamed would otherwise run twice, or one left out not at all.
#   cmake -DPROGRAM=path -DEXCEPT=name,name -P run_test_functions.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT PROGRAM)
    message(FATAL_ERROR "run_test_functions.cmake needs -DPROGRAM=the test program")
endif()

execute_process(COMMAND ${PROGRAM} -functions
    OUTPUT_VARIABLE listed RESULT_VARIABLE listing ERROR_VARIABLE said)
if(NOT listing EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} -functions did not list its test functions (${listing}): ${said}")
endif()
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*\\(\\)" functions "${listed}")
list(TRANSFORM functions REPLACE "\\(\\)$" "")
if(NOT functions)
    message(FATAL_ERROR "${PROGRAM} lists no test function")
endif()
string(REPLACE "," ";" EXCEPT "${EXCEPT}")
foreach(function IN LISTS EXCEPT)
    if(NOT function IN_LIST functions)
        message(FATAL_ERROR "${PROGRAM} has no test function ${function}")
    endif()
endforeach()
list(REMOVE_ITEM functions ${EXCEPT})

execute_process(COMMAND ${PROGRAM} ${functions} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} failed (${result})")
endif()
