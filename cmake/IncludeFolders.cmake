# SPDX-License-Identifier: MIT
# Each library's headers reach only the targets that link it. A library's folder is shown to
# the compiler through a folder of its own in the build tree that holds one link,
# <build>/include/<folder>/<folder> -> the library's sources, so that `#include "serial/intake.h"`
# finds serial's headers where tiltcal_serial is linked and fails to build everywhere else (an
# include folder of all of src/ would let any file reach any library's headers, whatever it links).
# The link is made when CMake configures, on the build machine; a cross build for Windows on
# Linux makes it the same way.
function(tiltcal_include_folder target)
  get_filename_component(folder "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  set(root "${PROJECT_BINARY_DIR}/include/${folder}")
  file(MAKE_DIRECTORY "${root}")
  file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}" "${root}/${folder}" SYMBOLIC)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE "${root}")
  else()
    target_include_directories(${target} PUBLIC "${root}")
  endif()
endfunction()
