# SPDX-License-Identifier: MIT
# What the builds are packed into (cpack in the build directory): on Linux the
# Debian packages, split as Debian splits a library, on Windows the
# integrators' zip. The install rules (cmake/install.cmake, cmake/win32.cmake)
# say what goes where; this file says which package holds it. The licence is
# in every package.
#
#   libcutflt0      libcutflt.so.0 and its runtime, the stand-in kernel libqzcore.so.0
#   libcutflt-dev   the host headers, the .so links, cutflt.pc, the CMake package
#   cutconv         the converter, its manual page and completion, the desktop files
#   python3-cutflt  the Python package and its Pillow plugin
set(CPACK_PACKAGE_NAME cutflt)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)

if(WIN32)
  # What an integrator gets (cpack -G ZIP): cutflt.dll, its host headers, the
  # example host, its README and the licence. Never the stand-in QZCORE.dll,
  # which exists for the tests: a host has the toolkit's own kernel.
  install(TARGETS cutflt RUNTIME DESTINATION . LIBRARY DESTINATION . ARCHIVE EXCLUDE_FROM_ALL)
  install(FILES include/cutflt/host.h include/cutflt/status.h ${CUT_GENERATED_INCLUDE_DIR}/cutflt/version.h
    DESTINATION include/cutflt)
  install(FILES examples/cut_host.c examples/qzcore_services.h DESTINATION examples)
  install(FILES docs/integrators.md DESTINATION . RENAME README.md)
  install(FILES LICENSE DESTINATION .)
  set(CPACK_PACKAGE_FILE_NAME cutflt-${PROJECT_VERSION}-win32)
  set(CPACK_GENERATOR ZIP)
  include(CPack)
  return()
endif()
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "wasm32")
  return()
endif()

set(CUT_PACKAGE_CONTACT "the cutflt authors <maintainers@users.noreply.c-seed-bd226e76.example>" CACHE STRING
  "Maintainer field of the Debian packages (and of their changelog)")

# Each package's documentation folder holds the licence in Debian's
# machine-readable form and the changelog (gzipped, as a native package's).
set(CUT_DEB_PACKAGES libs libcutflt0 dev libcutflt-dev cutconv cutconv python python3-cutflt)
set(CUT_DEB_CHANGELOG ${PROJECT_BINARY_DIR}/debian/changelog.gz)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/debian)
add_custom_command(OUTPUT ${CUT_DEB_CHANGELOG}
  COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh ${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${CUT_DEB_CHANGELOG}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
  COMMENT "Compressing the Debian changelog" VERBATIM)
add_custom_target(deb_changelog ALL DEPENDS ${CUT_DEB_CHANGELOG})
while(CUT_DEB_PACKAGES)
  list(POP_FRONT CUT_DEB_PACKAGES component package)
  install(FILES packaging/debian/copyright ${CUT_DEB_CHANGELOG}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  string(TOUPPER ${component} COMPONENT)
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
endwhile()
install(FILES README.md docs/converter.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/cutconv COMPONENT cutconv)
install(FILES docs/integrators.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libcutflt-dev COMPONENT dev)
install(FILES docs/python.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/python3-cutflt COMPONENT python)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_CONTACT ${CUT_PACKAGE_CONTACT})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL libs dev cutconv python)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies from the binaries' own needs; cpack stops when it cannot
# compute them (cmake/cpack-options.cmake).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The converter links the runtime of libcutflt0 (in the build directory),
# which its Depends names.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack-options.cmake)
# The ldconfig trigger in place of the scripts cpack writes.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb-ldconfig-trigger.cmake)
set(CUT_DEB_SAME_VERSION "(= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_LIBS_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_LIBS_DESCRIPTION "filter library for CUT images and their .PAL palettes
libcutflt reads and writes CUT raster images (8-bit palette indices,
run-length packed rows, colours in a companion .PAL file) through the
entry points fltInfo, fltLoad and fltSave. This package holds the filter,
libcutflt.so.0, and its runtime, libqzcore.so.0, a stand-in for the host
toolkit's kernel library over POSIX files and memory.")

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libcutflt0 ${CUT_DEB_SAME_VERSION}")
set(CPACK_COMPONENT_DEV_DESCRIPTION "filter library for CUT images - development files
libcutflt reads and writes CUT raster images (8-bit palette indices,
run-length packed rows, colours in a companion .PAL file). This package
holds what a host program builds with: the C headers, the links to the
shared libraries, the pkg-config file cutflt.pc and the CMake package
(find_package(cutflt), target cutflt::cutflt).")

set(CPACK_DEBIAN_CUTCONV_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_CUTCONV_PACKAGE_DEPENDS "libcutflt0 ${CUT_DEB_SAME_VERSION}")
set(CPACK_DEBIAN_CUTCONV_PACKAGE_RECOMMENDS "bash-completion, shared-mime-info")
set(CPACK_COMPONENT_CUTCONV_DESCRIPTION "converter between CUT images and PNG
cutconv converts CUT raster images (8-bit palette indices, run-length
packed rows, colours in a companion .PAL file) to and from PNG, checks
them row by row and makes thumbnails of them. The package also holds its
manual page and bash completion, the MIME types image/x-cut and
application/x-cut-palette, a thumbnailer entry for the desktop and a
magic rule for file(1).")

set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-pil")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "CUT images in Python and Pillow
The Python package cutflt reads and writes CUT raster images (8-bit
palette indices, run-length packed rows, colours in a companion .PAL
file) with its own extension, compiled from the format core, and its
Pillow plugin (cutflt.pillow) lets Image.open and Image.save handle them.")

include(CPack)
