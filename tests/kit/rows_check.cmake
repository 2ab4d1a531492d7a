# A service's rows name operations of its model: rows_check.cpp compiles with
# a row of the model's and fails the build, saying why, with a row naming no
# operation or one operation twice.
# cmake -DCXX=<compiler> -DSOURCE_DIR=<repository> -P rows_check.cmake
set(source ${SOURCE_DIR}/tests/kit/rows_check.cpp)
set(flags -std=c++23 -fsyntax-only -I${SOURCE_DIR}/src -I${SOURCE_DIR}/tests)

function(compile case out_result out_text)
  execute_process(COMMAND ${CXX} ${flags} -DROWS_CASE=${case} ${source}
                  RESULT_VARIABLE result OUTPUT_VARIABLE text ERROR_VARIABLE text)
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

compile(0 result text)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "rows of model operations do not compile:\n${text}")
endif()
compile(1 result text)
if(result EQUAL 0 OR NOT text MATCHES "names no operation of the service model")
  message(FATAL_ERROR "a row naming no operation compiled or failed for another reason:\n${text}")
endif()
compile(2 result text)
if(result EQUAL 0 OR NOT text MATCHES "two rows name one operation")
  message(FATAL_ERROR "two rows of one operation compiled or failed for another reason:\n${text}")
endif()
message(STATUS "rows of the model compile; unknown and repeated rows fail the build")
