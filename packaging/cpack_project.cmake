# SPDX-License-Identifier: MIT
# Read by cpack before it builds a package (CPACK_PROJECT_CONFIG_FILE).
#
# Without dpkg-shlibdeps (package dpkg-dev) CPack prints one line and writes a package whose
# Depends lacks every library the binaries link: it installs on a clean station, and the console
# then cannot start. Such a package is never built.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(_tiltcal_shlibdeps dpkg-shlibdeps)
  if(NOT _tiltcal_shlibdeps)
    message(FATAL_ERROR
      "dpkg-shlibdeps is missing (Debian package dpkg-dev; scripts/setup installs it): without it "
      "the packages' Depends would lack the libraries the programs link.")
  endif()
endif()
