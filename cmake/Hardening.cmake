# DEBIAN_HARDENING=ON builds everything with the hardening flags that
# Debian's dpkg-buildflags gives with every feature on (hardening=+all):
# stack protector, _FORTIFY_SOURCE, format checks, full RELRO with immediate
# binding, and position-independent executables. Package builds use it.
option(DEBIAN_HARDENING "Build with Debian's hardening flags (dpkg-buildflags)" OFF)
if(DEBIAN_HARDENING)
  find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    set(DEB_${kind} ${flags})
  endforeach()
  add_compile_options(${DEB_CPPFLAGS} ${DEB_CXXFLAGS})
  add_link_options(${DEB_LDFLAGS})
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  message(STATUS "Debian hardening: ${DEB_CPPFLAGS} ${DEB_CXXFLAGS} ${DEB_LDFLAGS}")
endif()
