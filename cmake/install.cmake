# What `cmake --install` puts where, and the Debian package (`cpack -G DEB`).
#
#   bin/ferrovane, bin/ferrovane-devserver
#   share/bash-completion/completions/ferrovane
#   share/zsh/vendor-completions/_ferrovane
#   share/fish/vendor_completions.d/ferrovane.fish
#   share/man/man1/ferrovane.1, ferrovane-<group>.1, ferrovane-devserver.1
include(GNUInstallDirs)

install(TARGETS ferrovane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET ferrovane-devserver)
  install(TARGETS ferrovane-devserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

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
if(FERROVANE_MAN_PAGES)
  install(DIRECTORY ${FERROVANE_MAN_PAGES}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    FILES_MATCHING PATTERN "*.1")
endif()

# --- Debian package -----------------------------------------------------------------
# `cpack -G DEB` in the build folder packs what `cmake --install` installs,
# below /usr. Depends: the libraries the programs are linked with (found by
# dpkg-shlibdeps) and the three that the programs load only when they need them
# (dlopen): libcurl for every request (libcurl.so.4 or the GnuTLS build, 7.80 or
# later for curl_url_strerror), libsecret for the system keychain, and simdjson
# for every JSON document (its package is named after the soname the build used).
set(FERROVANE_PACKAGE_CONTACT "Ferrovane developers <dev@ferrovane.io>"
  CACHE STRING "Maintainer of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ferrovane)
set(CPACK_PACKAGE_VENDOR Ferrovane)
set(CPACK_PACKAGE_CONTACT ${FERROVANE_PACKAGE_CONTACT})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command line of the Ferrovane load-testing platform")
set(CPACK_PACKAGE_DESCRIPTION
  "ferrovane runs every operation of the Ferrovane platform from a terminal or a CI job, gates CI jobs on \
load-test verdicts, moves files and serves the platform's tools to MCP clients. ferrovane-devserver is a local \
stand-in for the platform, for trying the command line and rehearsing pipelines offline.")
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
