# The tables of internal/platform/unicode/unicode.cpp (letter case and
# printability), written at build time by tools/unicode_tables from the Unicode
# Character Database of the build machine (Debian's unicode-data), so that every
# system answers the same. Sets UNICODE_TABLES, the written header: list it
# among the sources of the library that holds unicode.cpp.
set(FERROVANE_UNICODE_DATA /usr/share/unicode/UnicodeData.txt CACHE FILEPATH
  "UnicodeData.txt of the Unicode Character Database (Debian: unicode-data)")
if(NOT EXISTS ${FERROVANE_UNICODE_DATA})
  message(FATAL_ERROR "${FERROVANE_UNICODE_DATA} not found (install unicode-data)")
endif()
set(UNICODE_TABLES ${CMAKE_BINARY_DIR}/generated/unicode_tables.h)
set(UNICODE_TABLES_SOURCE ${CMAKE_SOURCE_DIR}/tools/unicode_tables/main.cpp)
if(CMAKE_CROSSCOMPILING)
  # The generator runs on the build machine: built with its own compiler (it
  # needs only the standard library), never with the cross compiler.
  find_program(HOST_CXX NAMES c++ g++ REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  set(UNICODE_TABLES_GENERATOR ${CMAKE_BINARY_DIR}/host/unicode_tables)
  set(host_flags -std=c++20 -O2 -Wall -Wextra -Wpedantic -Wshadow)
  if(FERROVANE_WERROR)
    list(APPEND host_flags -Werror)
  endif()
  add_custom_command(OUTPUT ${UNICODE_TABLES_GENERATOR}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
    COMMAND ${HOST_CXX} ${host_flags} -o ${UNICODE_TABLES_GENERATOR} ${UNICODE_TABLES_SOURCE}
    DEPENDS ${UNICODE_TABLES_SOURCE}
    COMMENT "Building tools/unicode_tables for the build machine"
    VERBATIM)
else()
  add_executable(ferrovane_unicode_tables ${UNICODE_TABLES_SOURCE})
  set(UNICODE_TABLES_GENERATOR ferrovane_unicode_tables)
endif()
add_custom_command(OUTPUT ${UNICODE_TABLES}
  COMMAND ${UNICODE_TABLES_GENERATOR} ${FERROVANE_UNICODE_DATA} ${UNICODE_TABLES}
  DEPENDS ${UNICODE_TABLES_GENERATOR} ${FERROVANE_UNICODE_DATA}
  COMMENT "Turning UnicodeData.txt into tables"
  VERBATIM)
set_source_files_properties(${UNICODE_TABLES} PROPERTIES GENERATED TRUE)
