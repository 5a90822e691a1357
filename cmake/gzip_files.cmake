# Writes each file of FROM that matches PATTERN into TO as NAME.gz, compressed
# the way Debian wants installed manual pages and changelogs: gzip -9, without
# a name or time stamp, so that the same files give the same bytes. TO is
# emptied first, so that a file gone from FROM is gone from TO.
#   cmake -DFROM=dir -DTO=dir -DPATTERN=*.1 -P gzip_files.cmake
file(REMOVE_RECURSE ${TO})
file(MAKE_DIRECTORY ${TO})
file(GLOB names RELATIVE ${FROM} ${FROM}/${PATTERN})
foreach(name IN LISTS names)
  execute_process(COMMAND gzip -9 -n -c ${FROM}/${name} OUTPUT_FILE ${TO}/${name}.gz RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${FROM}/${name}: ${failed}")
  endif()
endforeach()
