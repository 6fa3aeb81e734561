# Runs at install time (install(SCRIPT ...)), so that the files it writes name
# the prefix of that install: `cmake --install build --prefix X` gives X in
# the units' ExecStart and in the manual page, whatever prefix the build was
# configured with. Reads SOURCE_DIR, BINARY_DIR, BINDIR, DOCDIR, MANDIR,
# UNITDIR (relative to the prefix unless absolute) and PROJECT_VERSION.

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

set(staging "${BINARY_DIR}/install-generated")
file(MAKE_DIRECTORY "${staging}")
foreach(unit meetingbot.service meetingbot-keybase.service)
  configure_file("${SOURCE_DIR}/packaging/${unit}.in" "${staging}/${unit}" @ONLY)
  file(INSTALL DESTINATION "${UNITDIR_FULL}" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES "${staging}/${unit}")
endforeach()

# The manual page and the changelog are installed compressed, without a name
# or time stamp in the gzip header, so the same sources give the same bytes.
function(install_gzipped source destination)
  get_filename_component(name "${source}" NAME)
  execute_process(COMMAND gzip -9 -n -c "${source}"
                  OUTPUT_FILE "${staging}/${name}.gz"
                  RESULT_VARIABLE gzip_status)
  if(NOT gzip_status EQUAL 0)
    message(FATAL_ERROR "gzip of ${source} failed: ${gzip_status}")
  endif()
  file(INSTALL DESTINATION "${destination}" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES "${staging}/${name}.gz")
endfunction()

configure_file("${SOURCE_DIR}/packaging/meetingbot.8" "${staging}/meetingbot.8" @ONLY)
install_gzipped("${staging}/meetingbot.8" "${MANDIR_FULL}/man8")
install_gzipped("${SOURCE_DIR}/packaging/changelog" "${DOCDIR_FULL}")
