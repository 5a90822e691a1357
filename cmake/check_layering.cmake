# The layers stand on one another in one direction: the platform libraries
# (internal/platform) know nothing of the command line or the development
# server, and the development server builds on the platform libraries and the
# catalog, never on the command line. Run as a test:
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
if(violations)
  message(FATAL_ERROR "includes that run against the layering:\n${violations}")
endif()
