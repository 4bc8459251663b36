# SPDX-License-Identifier: MIT
# Run by cpack after the packages are built (CPACK_POST_BUILD_SCRIPTS): every Debian package of a
# program must depend on the libraries dpkg-shlibdeps found; libc6 is among them for any program.
# A package without them would install where the program cannot run, so the build fails.
find_program(_tiltcal_dpkg_deb dpkg-deb)
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  if(NOT file MATCHES "\\.deb$")
    continue()
  endif()
  if(NOT _tiltcal_dpkg_deb)
    message(FATAL_ERROR "dpkg-deb is missing: cannot check the Depends of ${file}")
  endif()
  execute_process(COMMAND ${_tiltcal_dpkg_deb} -f ${file} Depends
                  OUTPUT_VARIABLE depends OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT depends MATCHES "(^|, )libc6( |,|$)")
    message(FATAL_ERROR
      "${file}: Depends is \"${depends}\", without the libraries its program links "
      "(dpkg-shlibdeps did not run or found nothing)")
  endif()
  message(STATUS "${file}: Depends: ${depends}")
endforeach()
