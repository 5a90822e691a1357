# Fails when a Windows program needs a DLL that Windows does not bring: the
# runtime of the compiler (libstdc++-6.dll, libgcc_s_seh-1.dll,
# libwinpthread-1.dll) or any other lib*.dll would have to lie beside it.
# Run as a test:
#   cmake -DOBJDUMP=<objdump> -DPROGRAM=<file.exe> -P cmake/check_windows_imports.cmake
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE headers RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} could not read ${PROGRAM}")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
if(NOT imports)
  message(FATAL_ERROR "${PROGRAM} imports no DLL at all: not a Windows program?")
endif()
set(foreign "")
foreach(import IN LISTS imports)
  string(REPLACE "DLL Name: " "" dll "${import}")
  string(TOLOWER "${dll}" name)
  if(name MATCHES "^lib")
    string(APPEND foreign "  ${dll}\n")
  endif()
endforeach()
if(foreign)
  message(FATAL_ERROR "${PROGRAM} needs DLLs that Windows does not have:\n${foreign}")
endif()
