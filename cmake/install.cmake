# SPDX-License-Identifier: MIT
# Installing the native build with GNUInstallDirs, relocatable: every path
# between installed files is relative ($ORIGIN in RUNPATHs, ${pcfiledir} in
# the pkg-config file, the prefix computed by the CMake package), so that the
# tree works wherever the prefix is, also when moved. What goes where:
#
#   bin/cutconv                                 the converter
#   LIBDIR/libcutflt.so.N, libqzcore.so.N       the filter and its runtime (the stand-in kernel)
#   include/cutflt/                             the host headers
#   include/qzcore.h                            the kernel's interface (palette objects for hosts)
#   LIBDIR/pkgconfig/cutflt.pc                  pkg-config
#   LIBDIR/cmake/cutflt/                        find_package(cutflt): cutflt::cutflt
#   share/man/man1/cutconv.1.gz                 the manual page
#   share/bash-completion/completions/cutconv   bash completion
#   share/mime/packages/cutflt.xml              the MIME types image/x-cut and application/x-cut-palette
#   share/thumbnailers/cutflt.thumbnailer       thumbnails through cutconv thumbnail
#   share/cutflt/cut-palette.magic              a magic rule for file(1)
#   CUT_INSTALL_PYTHONDIR/cutflt/               the Python package and its Pillow plugin
#
# Each rule names the Debian package it goes to (COMPONENT, see
# cmake/packaging.cmake): libs, dev, cutconv, python.
set(CUT_INSTALL_PYTHONDIR lib/python3/dist-packages CACHE STRING
  "Where the Python package goes, below the prefix (Debian's python3 reads /usr/lib/python3/dist-packages)")

file(RELATIVE_PATH CUT_LIBDIR_FROM_BINDIR ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})

# The libraries find each other in their own directory.
set_target_properties(cutflt qzcore PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS cutflt qzcore EXPORT cutfltTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  COMPONENT libs NAMELINK_COMPONENT dev)
install(DIRECTORY include/cutflt DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
  FILES_MATCHING PATTERN "*.h")
install(FILES kernel/include/qzcore.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(FILES ${CUT_GENERATED_INCLUDE_DIR}/cutflt/version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/cutflt
  COMPONENT dev)

# The converter finds its runtime library and, by default, the filter from
# its own directory.
if(TARGET cutconv)
  set_target_properties(cutconv PROPERTIES INSTALL_RPATH "$ORIGIN/${CUT_LIBDIR_FROM_BINDIR}")
  target_compile_definitions(cutconv PRIVATE
    CUTCONV_FILTER_FROM_BINDIR="${CUT_LIBDIR_FROM_BINDIR}/$<TARGET_SONAME_FILE_NAME:cutflt>")
  install(TARGETS cutconv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cutconv)
endif()

# pkg-config, with the prefix found from the .pc file's own directory.
file(RELATIVE_PATH CUT_PREFIX_FROM_PKGCONFIG ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" CUT_PREFIX_FROM_PKGCONFIG "${CUT_PREFIX_FROM_PKGCONFIG}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(CUT_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(CUT_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(cmake/cutflt.pc.in ${PROJECT_BINARY_DIR}/cutflt.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/cutflt.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The CMake package.
include(CMakePackageConfigHelpers)
set(CUT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/cutflt)
install(EXPORT cutfltTargets NAMESPACE cutflt:: DESTINATION ${CUT_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/cutfltConfig.cmake.in ${PROJECT_BINARY_DIR}/cutfltConfig.cmake
  INSTALL_DESTINATION ${CUT_CMAKE_DIR})
# 0.x: a new minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cutfltConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cutfltConfig.cmake ${PROJECT_BINARY_DIR}/cutfltConfigVersion.cmake
  DESTINATION ${CUT_CMAKE_DIR} COMPONENT dev)

# The manual page, compressed as Debian ships manual pages.
set(CUT_MAN_PAGE ${PROJECT_BINARY_DIR}/cutconv.1.gz)
add_custom_command(OUTPUT ${CUT_MAN_PAGE}
  COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh ${PROJECT_SOURCE_DIR}/data/cutconv.1 ${CUT_MAN_PAGE}
  DEPENDS ${PROJECT_SOURCE_DIR}/data/cutconv.1
  COMMENT "Compressing the manual page cutconv(1)" VERBATIM)
add_custom_target(man_page ALL DEPENDS ${CUT_MAN_PAGE})
install(FILES ${CUT_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cutconv)
install(FILES data/cutconv.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME cutconv COMPONENT cutconv)

# The desktop: MIME types, thumbnailer, magic for file(1).
install(FILES data/cutflt-mime.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages RENAME cutflt.xml
  COMPONENT cutconv)
install(FILES data/cutflt.thumbnailer DESTINATION ${CMAKE_INSTALL_DATADIR}/thumbnailers COMPONENT cutconv)
install(FILES data/cut-palette.magic DESTINATION ${CMAKE_INSTALL_DATADIR}/cutflt COMPONENT cutconv)
