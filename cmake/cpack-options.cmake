# SPDX-License-Identifier: MIT
# Read by cpack for each generator. A Debian package whose dependencies
# could not be computed installs on a bare machine and then fails to start,
# so the package build stops instead (cpack only warns).
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(CUT_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT CUT_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps is missing (Debian package dpkg-dev): without it the packages "
      "would have no Depends on the libraries they link")
  endif()
endif()
