# Read by cpack when it builds the package. The package depends on the
# libraries the engine links, at the versions it was built against, as
# dpkg-shlibdeps reads them from the engine alone: the controller window
# module (GTK) is only recommended, so a headless till needs no desktop.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(_work "${CPACK_PACKAGE_DIRECTORY}/_shlibdeps")
  file(MAKE_DIRECTORY "${_work}/debian")
  file(WRITE "${_work}/debian/control" "Source: apotrax-pos\n\nPackage: apotrax-pos\nArchitecture: any\n")
  execute_process(COMMAND dpkg-shlibdeps -O "-e${CPACK_APOTRAX_ENGINE}"
                  WORKING_DIRECTORY "${_work}"
                  OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR NOT _out MATCHES "shlibs:Depends=([^\n]*)")
    message(FATAL_ERROR "dpkg-shlibdeps could not read the engine's libraries: ${_err}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}, adduser, init-system-helpers (>= 1.52)")
  file(REMOVE_RECURSE "${_work}")
endif()
