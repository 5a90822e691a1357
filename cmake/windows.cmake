# The Windows build (cmake/mingw-w64.cmake, scripts/windows): for now only the
# platform code that builds for Windows as it stands, and its tests, run under
# Wine. What is left out, and why, is listed below; the program itself, the
# development server, the benchmarks and the fuzz targets are Linux-only.

# {fmt} header-only from the build machine's libfmt-dev: only its own folder is
# put on the include path (through a link), never the rest of /usr/include,
# whose Linux headers would shadow the cross compiler's.
set(FMT_HEADERS /usr/include/fmt)
if(NOT EXISTS ${FMT_HEADERS}/format.h)
  message(FATAL_ERROR "${FMT_HEADERS}/format.h not found (install libfmt-dev)")
endif()
set(FMT_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/fmt-include)
file(MAKE_DIRECTORY ${FMT_INCLUDE_ROOT})
file(CREATE_LINK ${FMT_HEADERS} ${FMT_INCLUDE_ROOT}/fmt SYMBOLIC)
add_library(ferrovane_fmt INTERFACE)
target_include_directories(ferrovane_fmt SYSTEM INTERFACE ${FMT_INCLUDE_ROOT})
target_compile_definitions(ferrovane_fmt INTERFACE FMT_HEADER_ONLY)

# The git commit, as in the Linux build.
set(BUILDINFO_HEADER ${CMAKE_BINARY_DIR}/generated/buildinfo_vcs.h)
add_custom_target(ferrovane_buildinfo
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUTPUT=${BUILDINFO_HEADER}
          -P ${CMAKE_SOURCE_DIR}/cmake/vcs_revision.cmake
  BYPRODUCTS ${BUILDINFO_HEADER}
  COMMENT "Reading the git revision")

# Platform sources for Windows: the portable ones, and x_windows.cpp where the
# operating system's services differ (x_posix.cpp on Linux). Left out for now:
#   core/dynamic_library  dlopen (<dlfcn.h>); Linux-only: nothing is loaded on
#                         first use on Windows (no simdjson, libcurl or
#                         libsecret there)
#   core/fmt_library      not needed: {fmt} is used header-only here
#   http/curl_*           libcurl (no mingw build in Debian); http/winhttp_transport
#                         stands in (WinHTTP, Winsock, zlib)
#   json/document, document_write, read, walk, utf8, simdjson_load
#                         simdjson (no mingw build in Debian); dlopen
#   keychain/secret_service, system_keychain_linux  libsecret, getpwuid_r() (<pwd.h>),
#                         getuid(); Windows has keychain/credential_manager instead
#   mcp/client, jsonrpc   simdjson
# These build, but every test of theirs also needs one of the files above, so
# they are compiled (and checked for warnings) without being tested:
#   json/value, write, text_forms, numbers, literals, ordered; errs/errs
#                         json/utf8 (simdjson)
#   mcp/server, mcp/tool_result, text/terminal
set(WINDOWS_PLATFORM_SOURCES
  buildinfo/buildinfo.cpp
  cmdline/command.cpp cmdline/completion.cpp cmdline/duration.cpp cmdline/flagset.cpp cmdline/manpage.cpp
  console/console_windows.cpp
  core/context.cpp core/error.cpp core/files_windows.cpp core/io.cpp core/io_windows.cpp core/memory_windows.cpp
  core/random_windows.cpp core/rfc3339.cpp core/system_error_windows.cpp core/time_limited.cpp
  errs/errs.cpp
  http/http.cpp http/ip_address.cpp http/system_text_windows.cpp http/url.cpp http/winhttp_transport.cpp
  json/literals.cpp json/numbers.cpp json/ordered.cpp json/text_forms.cpp json/value.cpp json/write.cpp
  keychain/credential_manager.cpp keychain/credential_target.cpp keychain/keychain.cpp
  keychain/system_keychain_windows.cpp
  mcp/server.cpp mcp/tool_result.cpp
  text/terminal.cpp text/text.cpp text/utf16.cpp
  unicode/unicode.cpp
  userdirs/userdirs_windows.cpp)
list(TRANSFORM WINDOWS_PLATFORM_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/internal/platform/)
# unicode.cpp's tables, from the same UnicodeData.txt as on Linux.
include(${CMAKE_SOURCE_DIR}/cmake/unicode_tables.cmake)
add_library(ferrovane_platform_windows STATIC ${WINDOWS_PLATFORM_SOURCES} ${UNICODE_TABLES})
add_dependencies(ferrovane_platform_windows ferrovane_buildinfo)
target_include_directories(ferrovane_platform_windows PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_compile_definitions(ferrovane_platform_windows PRIVATE FERROVANE_COMMIT="${FERROVANE_COMMIT}")
# gmtime_r and the other reentrant time functions of mingw-w64's <time.h>.
target_compile_definitions(ferrovane_platform_windows PUBLIC _POSIX_THREAD_SAFE_FUNCTIONS)
find_package(Threads REQUIRED)
# The system's own: bcrypt (BCryptGenRandom), advapi32 (Credential Manager),
# shell32 (CommandLineToArgvW, SHGetKnownFolderPath), ole32 (CoTaskMemFree),
# uuid (the known folders' ids), winhttp and ws2_32; and zlib from Debian's
# libz-mingw-w64-dev, linked in (its DLL would have to lie beside the
# program): the HTTP client undoes gzip and deflate itself, the same on every
# Windows version and under Wine.
find_library(ZLIB_STATIC_LIBRARY NAMES libz.a)
if(NOT ZLIB_STATIC_LIBRARY)
  message(FATAL_ERROR "libz.a not found (install libz-mingw-w64-dev)")
endif()
target_link_libraries(ferrovane_platform_windows PUBLIC ferrovane_fmt Threads::Threads bcrypt advapi32 shell32 ole32
  uuid ${ZLIB_STATIC_LIBRARY} winhttp ws2_32)

if(NOT FERROVANE_TESTS)
  return()
endif()

# GoogleTest built from Debian's sources (googletest), with its own warnings.
set(GOOGLETEST_SOURCE /usr/src/googletest)
if(NOT EXISTS ${GOOGLETEST_SOURCE}/googletest/src/gtest-all.cc)
  message(FATAL_ERROR "${GOOGLETEST_SOURCE} not found (install googletest)")
endif()
add_library(ferrovane_gtest STATIC
  ${GOOGLETEST_SOURCE}/googletest/src/gtest-all.cc
  ${GOOGLETEST_SOURCE}/googlemock/src/gmock-all.cc
  ${GOOGLETEST_SOURCE}/googletest/src/gtest_main.cc)
target_include_directories(ferrovane_gtest SYSTEM PUBLIC
  ${GOOGLETEST_SOURCE}/googletest/include ${GOOGLETEST_SOURCE}/googlemock/include)
target_include_directories(ferrovane_gtest PRIVATE
  ${GOOGLETEST_SOURCE}/googletest ${GOOGLETEST_SOURCE}/googlemock)
target_compile_options(ferrovane_gtest PRIVATE -w)
target_link_libraries(ferrovane_gtest PUBLIC Threads::Threads)

# The tests of the files above that link without the files left out.
set(WINDOWS_TEST_SOURCES
  buildinfo/buildinfo_test.cpp
  cmdline/command_test.cpp cmdline/duration_test.cpp cmdline/flagset_test.cpp cmdline/manpage_test.cpp
  console/console_windows_test.cpp
  core/context_test.cpp core/error_test.cpp core/files_test.cpp core/files_windows_test.cpp core/io_test.cpp
  core/memory_test.cpp core/os_pipe_windows_test.cpp core/random_test.cpp core/rfc3339_test.cpp
  core/time_limited_test.cpp
  http/http_windows_test.cpp http/ip_address_test.cpp http/url_test.cpp
  keychain/credential_manager_test.cpp keychain/credential_target_test.cpp
  text/text_test.cpp text/utf16_test.cpp
  unicode/unicode_test.cpp
  userdirs/userdirs_windows_test.cpp)
list(TRANSFORM WINDOWS_TEST_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/internal/platform/)
add_executable(ferrovane_windows_tests ${WINDOWS_TEST_SOURCES})
target_link_libraries(ferrovane_windows_tests PRIVATE ferrovane_platform_windows ferrovane_gtest)

enable_testing()
include(GoogleTest)
# Listed when ctest runs (under Wine, the toolchain's emulator), not at build
# time, so building needs no Wine.
gtest_discover_tests(ferrovane_windows_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
  PROPERTIES TIMEOUT 120)
# One self-contained file: no compiler runtime DLL beside it.
add_test(NAME windows_static_imports COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP}
  -DPROGRAM=$<TARGET_FILE:ferrovane_windows_tests> -P ${CMAKE_SOURCE_DIR}/cmake/check_windows_imports.cmake)
