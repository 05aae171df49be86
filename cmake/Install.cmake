# Installs the library, its public headers under include/qarn_pgstore (the
# folder to put on the include path: #include "qarn/pgstore/store.h"), the
# CMake package qarn_pgstore (target qarn::pgstore) and the pkg-config file
# qarn_pgstore.pc. The headers are the public ones of include/qarn/pgstore and
# the few libpq-, RE2- and JSON-free headers of internal/ whose records they
# re-export (the file set "reexported"); nothing else of internal/.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QARN_PGSTORE_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/qarn_pgstore)
set(QARN_PGSTORE_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qarn_pgstore)

install(TARGETS qarn_pgstore EXPORT qarn_pgstoreTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  FILE_SET HEADERS DESTINATION ${QARN_PGSTORE_INCLUDEDIR}
  FILE_SET reexported DESTINATION ${QARN_PGSTORE_INCLUDEDIR})
install(EXPORT qarn_pgstoreTargets
  NAMESPACE qarn::
  FILE qarn_pgstoreTargets.cmake
  DESTINATION ${QARN_PGSTORE_CMAKEDIR})

configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/qarn_pgstoreConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qarn_pgstoreConfig.cmake
  INSTALL_DESTINATION ${QARN_PGSTORE_CMAKEDIR})
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/qarn_pgstoreConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/qarn_pgstoreConfig.cmake
  ${PROJECT_BINARY_DIR}/qarn_pgstoreConfigVersion.cmake
  DESTINATION ${QARN_PGSTORE_CMAKEDIR})

# The .pc file names its folders relative to its own place, so that it stays
# right wherever `cmake --install --prefix` puts it.
function(qarn_pgstore_pc_path dir out)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
set(QARN_PGSTORE_PC_PREFIX /prefix)
cmake_path(RELATIVE_PATH QARN_PGSTORE_PC_PREFIX BASE_DIRECTORY /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig)
qarn_pgstore_pc_path("${CMAKE_INSTALL_LIBDIR}" QARN_PGSTORE_PC_LIBDIR)
qarn_pgstore_pc_path("${QARN_PGSTORE_INCLUDEDIR}" QARN_PGSTORE_PC_INCLUDEDIR)
# The library is static and its dependencies private: `pkg-config --static`
# passes them to the link. libpq goes in by the flags it was linked with here,
# not by Requires.private: with --static that would add the static flags of
# libpq.pc too, which name libraries Debian's libpq-dev does not ship.
list(JOIN LIBPQ_LDFLAGS " " QARN_PGSTORE_PC_LIBPQ)
configure_file(${PROJECT_SOURCE_DIR}/cmake/qarn_pgstore.pc.in ${PROJECT_BINARY_DIR}/qarn_pgstore.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qarn_pgstore.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
