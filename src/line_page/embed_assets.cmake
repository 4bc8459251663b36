# SPDX-License-Identifier: MIT
# Writes the page's own files (style, scripts) into one C++ source as raw strings, so that the
# program serves them from itself: nothing to install beside it, nothing to find at run time.
#   cmake -DOUT=assets.cpp -DASSETS=dir -DICON=the-console-icon.svg -P embed_assets.cmake
set(_out "// Made by embed_assets.cmake from src/line_page/assets: do not edit.\n")
string(APPEND _out "namespace tiltcal::line_page {\n")
foreach(pair "kStyleCss;style.css" "kLineJs;line.js" "kYieldJs;yield.js" "kIconSvg;${ICON}")
  list(GET pair 0 name)
  list(GET pair 1 file)
  if(IS_ABSOLUTE "${file}")
    file(READ ${file} content)
  else()
    file(READ ${ASSETS}/${file} content)
  endif()
  string(APPEND _out "extern const char ${name}[];\nconst char ${name}[] = R\"tiltcal_asset(${content})tiltcal_asset\";\n")
endforeach()
string(APPEND _out "}  // namespace tiltcal::line_page\n")
file(WRITE ${OUT}.tmp "${_out}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
