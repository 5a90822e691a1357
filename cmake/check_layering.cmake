# The layers stand on one another in one direction: the platform libraries
# (internal/platform) know nothing of the command line or the development
# server, and the development server builds on the platform libraries and the
# catalog, never on the command line. Inside the command line, each subsystem
# folder (internal/cli/<name>/) uses another only through the header named after
# it (internal/cli/catalog/catalog.h); the shell at the root may use them all.
# Run as a test:
#   cmake -DSOURCE_DIR=<root> -P cmake/check_layering.cmake
set(rules
  "internal/platform|internal/cli/"
  "internal/platform|internal/devserver/"
  "internal/devserver|internal/cli/")
set(violations "")
foreach(rule IN LISTS rules)
  string(REPLACE "|" ";" parts "${rule}")
  list(GET parts 0 folder)
  list(GET parts 1 forbidden)
  file(GLOB_RECURSE sources "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"${forbidden}")
    foreach(line IN LISTS includes)
      file(RELATIVE_PATH relative "${SOURCE_DIR}" "${source}")
      string(STRIP "${line}" line)
      string(APPEND violations "  ${relative}: ${line}\n")
    endforeach()
  endforeach()
endforeach()
file(GLOB subsystems LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}/internal/cli" "${SOURCE_DIR}/internal/cli/*")
foreach(subsystem IN LISTS subsystems)
  if(NOT IS_DIRECTORY "${SOURCE_DIR}/internal/cli/${subsystem}" OR subsystem STREQUAL "testdata")
    continue()
  endif()
  file(GLOB sources "${SOURCE_DIR}/internal/cli/${subsystem}/*.h" "${SOURCE_DIR}/internal/cli/${subsystem}/*.cpp")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"internal/cli/[a-z_]+/")
    foreach(line IN LISTS includes)
      string(REGEX MATCH "internal/cli/([a-z_]+)/([a-z_]+)\\.h" ignored "${line}")
      set(folder "${CMAKE_MATCH_1}")
      set(header "${CMAKE_MATCH_2}")
      if(NOT folder STREQUAL subsystem AND NOT header STREQUAL folder)
        file(RELATIVE_PATH relative "${SOURCE_DIR}" "${source}")
        string(STRIP "${line}" line)
        string(APPEND violations "  ${relative}: ${line} (another subsystem's internals)\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "includes that run against the layering:\n${violations}")
endif()
