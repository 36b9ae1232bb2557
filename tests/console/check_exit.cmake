# Runs COMMAND (a ;-list), then checks its exit code is EXPECT_CODE and its standard output has
# each line of EXPECT_LINES (a ;-list).
execute_process(COMMAND ${COMMAND} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
if(NOT code STREQUAL EXPECT_CODE)
  message(FATAL_ERROR "exit code ${code}, expected ${EXPECT_CODE}\nstdout:\n${out}\nstderr:\n${err}")
endif()
foreach(line IN LISTS EXPECT_LINES)
  string(FIND "${out}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "no \"${line}\" in the output:\n${out}\nstderr:\n${err}")
  endif()
endforeach()
