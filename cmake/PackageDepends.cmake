# Run by cpack (CPACK_PROJECT_CONFIG_FILE) before it makes a package. For a
# Debian package it asks dpkg-shlibdeps which packages the bot's libraries
# come from, raises libcurl4 to the version the bot needs (dpkg-shlibdeps
# knows only the oldest version with the symbols it links, which lacks an
# option the bot sets), and adds the other packages. Reads
# CPACK_MEETINGBOT_BINARY, CPACK_MEETINGBOT_CURL_MIN_VERSION and
# CPACK_MEETINGBOT_OTHER_DEPENDS.

if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT DPKG_SHLIBDEPS)
  message(FATAL_ERROR "dpkg-shlibdeps is not available: install dpkg-dev")
endif()
# dpkg-shlibdeps reads a source package's control file in its working
# directory.
set(scratch "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/shlibdeps")
file(REMOVE_RECURSE "${scratch}")
file(WRITE "${scratch}/debian/control"
     "Source: meetingbot\n\nPackage: meetingbot\nArchitecture: any\n")
execute_process(
  COMMAND "${DPKG_SHLIBDEPS}" -O "${CPACK_MEETINGBOT_BINARY}"
  WORKING_DIRECTORY "${scratch}"
  OUTPUT_VARIABLE shlibs OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_VARIABLE shlibs_errors
  RESULT_VARIABLE status)
file(REMOVE_RECURSE "${scratch}")
if(NOT status EQUAL 0 OR NOT shlibs MATCHES "^shlibs:Depends=")
  message(FATAL_ERROR "dpkg-shlibdeps -O ${CPACK_MEETINGBOT_BINARY} failed: ${shlibs_errors}")
endif()
string(REGEX REPLACE "^shlibs:Depends=" "" depends "${shlibs}")
if(NOT depends MATCHES "libcurl4 \\(>= ([^)]*)\\)")
  message(FATAL_ERROR "the bot does not link libcurl4: ${depends}")
endif()
if(CMAKE_MATCH_1 VERSION_LESS CPACK_MEETINGBOT_CURL_MIN_VERSION)
  string(REGEX REPLACE "libcurl4 \\(>= [^)]*\\)"
         "libcurl4 (>= ${CPACK_MEETINGBOT_CURL_MIN_VERSION})" depends "${depends}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}, ${CPACK_MEETINGBOT_OTHER_DEPENDS}")
message(STATUS "Depends: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
