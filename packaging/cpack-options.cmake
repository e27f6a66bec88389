# Read by cpack for each package generator. The Debian package also gets the
# files of the "debian" install component, which the tarball and a plain
# install leave out.
if(CPACK_GENERATOR STREQUAL "DEB")
  list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 fshelper_build_dir)
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS
       "${fshelper_build_dir}" fshelper debian /)
endif()
