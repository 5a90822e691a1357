# What `cmake --install` puts where, and the Debian package (`cpack -G DEB`).
#
#   bin/ferrovane, bin/ferrovane-devserver
#   share/bash-completion/completions/ferrovane
#   share/zsh/vendor-completions/_ferrovane
#   share/fish/vendor_completions.d/ferrovane.fish
#   share/man/man1/ferrovane.1.gz, ferrovane-<group>.1.gz, ferrovane-devserver.1.gz
#   share/doc/ferrovane/copyright, changelog.gz
include(GNUInstallDirs)

set(FERROVANE_PROGRAMS ferrovane)
if(TARGET ferrovane-devserver)
  list(APPEND FERROVANE_PROGRAMS ferrovane-devserver)
endif()
foreach(program IN LISTS FERROVANE_PROGRAMS)
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Relocations read-only once the program has started, every symbol bound
  # then (what Debian asks of packaged programs). ferrovane imports only from
  # the C library, some 160 symbols: binding them at start costs microseconds.
  target_link_options(${program} PRIVATE LINKER:-z,relro LINKER:-z,now)
  # A stripped install (cpack) also drops the compilers' and linker's
  # version notes, which nothing reads.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\"
                      RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR \"objcopy ${program}: \${failed}\")
      endif()
    endif()")
endforeach()

# --- Shell completion: the scripts the built ferrovane prints -----------------------
# Generated, not kept in the sources, so that they always know the commands of
# this build. Each entry: shell, file name, folder below the data directory
# where the shell looks for the completions of packages.
set(FERROVANE_COMPLETIONS
  "bash|ferrovane|bash-completion/completions"
  "zsh|_ferrovane|zsh/vendor-completions"
  "fish|ferrovane.fish|fish/vendor_completions.d")
set(completionDir ${CMAKE_BINARY_DIR}/completion)
set(completionFiles "")
foreach(entry IN LISTS FERROVANE_COMPLETIONS)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 shellName)
  list(GET entry 1 fileName)
  list(GET entry 2 folder)
  add_custom_command(
    OUTPUT ${completionDir}/${fileName}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${completionDir}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:ferrovane> -DSHELL_NAME=${shellName}
            -DOUTPUT=${completionDir}/${fileName} -P ${CMAKE_SOURCE_DIR}/cmake/completion_script.cmake
    DEPENDS ferrovane ${CMAKE_SOURCE_DIR}/cmake/completion_script.cmake
    COMMENT "Writing the ${shellName} completion script"
    VERBATIM)
  list(APPEND completionFiles ${completionDir}/${fileName})
  install(FILES ${completionDir}/${fileName} DESTINATION ${CMAKE_INSTALL_DATADIR}/${folder})
endforeach()
add_custom_target(ferrovane_completions ALL DEPENDS ${completionFiles})

# --- Manual pages -----------------------------------------------------------------
# Pages of section 1, written at build time into the folder FERROVANE_MAN_PAGES
# (tools/manpages): one per command group, so their names are known only then.
# Installed compressed, as man reads them and Debian wants them.
if(FERROVANE_MAN_PAGES)
  set(manPagesGz ${CMAKE_BINARY_DIR}/man-gz)
  add_custom_command(OUTPUT ${manPagesGz}/ferrovane.1.gz
    COMMAND ${CMAKE_COMMAND} -DFROM=${FERROVANE_MAN_PAGES} -DTO=${manPagesGz} -DPATTERN=*.1
            -P ${CMAKE_SOURCE_DIR}/cmake/gzip_files.cmake
    DEPENDS ${FERROVANE_MAN_PAGES}/ferrovane.1 ${CMAKE_SOURCE_DIR}/cmake/gzip_files.cmake
    COMMENT "Compressing the manual pages"
    VERBATIM)
  add_custom_target(ferrovane_man_pages_gz ALL DEPENDS ${manPagesGz}/ferrovane.1.gz)
  install(DIRECTORY ${manPagesGz}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 FILES_MATCHING PATTERN "*.1.gz")
endif()

# --- Copyright and changelog ---------------------------------------------------------
# Both dated by the commit the sources are at (so that the same sources give
# the same package), else by the time of configuring: the changelog is one
# entry for this version.
execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} log -1 --format=%aD
  OUTPUT_VARIABLE changelogDate OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE noGit)
if(noGit OR changelogDate STREQUAL "")
  string(TIMESTAMP changelogDate "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
# Named in the copyright file, the changelog and the package alike.
set(FERROVANE_PACKAGE_CONTACT "Ferrovane developers <dev@ferrovane.io>"
  CACHE STRING "Maintainer of the Debian package")
string(REGEX MATCH "[0-9][0-9][0-9][0-9]" copyrightYear "${changelogDate}")
set(docDir ${CMAKE_BINARY_DIR}/package-doc)
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/copyright.in ${docDir}/copyright @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/changelog.in ${docDir}/changelog @ONLY)
execute_process(COMMAND ${CMAKE_COMMAND} -DFROM=${docDir} -DTO=${docDir}/gz -DPATTERN=changelog
  -P ${CMAKE_SOURCE_DIR}/cmake/gzip_files.cmake)
install(FILES ${docDir}/copyright ${docDir}/gz/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# --- Debian package -----------------------------------------------------------------
# `cpack -G DEB` in the build folder packs what `cmake --install` installs,
# below /usr. Depends: the libraries the programs are linked with (found by
# dpkg-shlibdeps) and the three that the programs load only when they need them
# (dlopen): libcurl for every request (libcurl.so.4 or the GnuTLS build, 7.80 or
# later for curl_url_strerror), libsecret for the system keychain, and simdjson
# for every JSON document (its package is named after the soname the build used).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ferrovane)
set(CPACK_PACKAGE_VENDOR Ferrovane)
set(CPACK_PACKAGE_CONTACT ${FERROVANE_PACKAGE_CONTACT})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command line of the Ferrovane load-testing platform")
# Lines of the long description stay within 80 columns, as dpkg shows them.
set(CPACK_PACKAGE_DESCRIPTION [[
ferrovane runs every operation of the Ferrovane platform from a terminal or
a CI job, gates CI jobs on load-test verdicts, moves files and serves the
platform's tools to MCP clients. ferrovane-devserver is a local stand-in for
the platform, for trying the command line and rehearsing pipelines offline.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${FERROVANE_PUBLIC_URL})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
file(GLOB simdjsonSonames RELATIVE "${SIMDJSON_LIBDIR}" "${SIMDJSON_LIBDIR}/libsimdjson.so.[0-9]*")
list(SORT simdjsonSonames)
list(GET simdjsonSonames 0 simdjsonSoname)
string(REGEX REPLACE "^libsimdjson\\.so\\.([0-9]+).*" "libsimdjson\\1" simdjsonPackage "${simdjsonSoname}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.80) | libcurl3-gnutls (>= 7.80), libsecret-1-0, ${simdjsonPackage}")
include(CPack)
