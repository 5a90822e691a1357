# Writes the completion script of one shell, as the built ferrovane prints it:
#   cmake -DPROGRAM=path/to/ferrovane -DSHELL_NAME=bash -DOUTPUT=file -P completion_script.cmake
# The file is replaced only once the whole script was written.
execute_process(
  COMMAND ${PROGRAM} completion ${SHELL_NAME}
  OUTPUT_FILE ${OUTPUT}.tmp
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "${PROGRAM} completion ${SHELL_NAME} failed (${status}): ${errors}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
