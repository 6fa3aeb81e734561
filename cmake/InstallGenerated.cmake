# Runs at install time (install(SCRIPT ...)), so that the files it writes name
# the prefix of that install: `cmake --install build --prefix X` gives X in
# the units' ExecStart and in the manual page, whatever prefix the build was
# configured with. Reads SOURCE_DIR, BINARY_DIR, BINDIR, DOCDIR, MANDIR,
# UNITDIR (relative to the prefix unless absolute), KEYBASE_PROGRAM and
# PROJECT_VERSION. Everything is installed at this file's own scope (no
# function), so install_manifest.txt lists it all.

function(full_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

full_path(BINDIR_FULL "${BINDIR}")
full_path(DOCDIR_FULL "${DOCDIR}")
full_path(MANDIR_FULL "${MANDIR}")
full_path(UNITDIR_FULL "${UNITDIR}")

# The names the templates use.
set(BINDIR "${BINDIR_FULL}")
set(DOCDIR "${DOCDIR_FULL}")
set(UNITDIR "${UNITDIR_FULL}")
# The bot's search path: the Keybase client's directory first.
get_filename_component(keybase_dir "${KEYBASE_PROGRAM}" DIRECTORY)
set(KEYBASE_PATH "/usr/bin:/bin")
if(NOT keybase_dir STREQUAL "/usr/bin" AND NOT keybase_dir STREQUAL "/bin")
  set(KEYBASE_PATH "${keybase_dir}:${KEYBASE_PATH}")
endif()

set(staging "${BINARY_DIR}/install-generated")
file(MAKE_DIRECTORY "${staging}")
set(read_only OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
foreach(unit meetingbot@.service meetingbot-keybase@.service)
  configure_file("${SOURCE_DIR}/packaging/${unit}.in" "${staging}/${unit}" @ONLY)
  file(INSTALL DESTINATION "${UNITDIR_FULL}" TYPE FILE PERMISSIONS ${read_only}
       FILES "${staging}/${unit}")
endforeach()
# The drop-in for one-shot logins, for operators to copy.
configure_file("${SOURCE_DIR}/packaging/keybase-oneshot.conf.in"
               "${staging}/keybase-oneshot.conf" @ONLY)
file(INSTALL DESTINATION "${DOCDIR_FULL}/examples" TYPE FILE
     PERMISSIONS ${read_only} FILES "${staging}/keybase-oneshot.conf")

# The manual page and the changelog are installed compressed, without a name
# or time stamp in the gzip header, so the same sources give the same bytes.
configure_file("${SOURCE_DIR}/packaging/meetingbot.8" "${staging}/meetingbot.8" @ONLY)
foreach(pair "${staging}/meetingbot.8|${MANDIR_FULL}/man8"
             "${SOURCE_DIR}/packaging/changelog|${DOCDIR_FULL}")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 destination)
  get_filename_component(name "${source}" NAME)
  execute_process(COMMAND gzip -9 -n -c "${source}"
                  OUTPUT_FILE "${staging}/${name}.gz"
                  RESULT_VARIABLE gzip_status)
  if(NOT gzip_status EQUAL 0)
    message(FATAL_ERROR "gzip of ${source} failed: ${gzip_status}")
  endif()
  file(INSTALL DESTINATION "${destination}" TYPE FILE PERMISSIONS ${read_only}
       FILES "${staging}/${name}.gz")
endforeach()
