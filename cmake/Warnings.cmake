# SPDX-License-Identifier: MIT
# Strict warnings for the project's own targets only; third-party headers come in as SYSTEM.
function(tiltcal_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /utf-8 $<$<BOOL:${TILTCAL_WERROR}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
                                             $<$<BOOL:${TILTCAL_WERROR}>:-Werror>)
  endif()
endfunction()
