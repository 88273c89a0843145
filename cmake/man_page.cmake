# Writes the man page with the project's version in it, as the build runs it:
#   cmake -DIN=docs/korvanta.1 -DOUT=build/korvanta.1 -DVERSION=1.2.0 -DVERSION_TEXT=... -P man_page.cmake
# The page names the version where @PROJECT_VERSION@ stands (its header) and
# quotes the version text of -v where @KORVANTA_VERSION_TEXT@ stands. Only
# these two words are replaced: the page's own @ keys (@layout, ...) stay.
foreach(var IN ITEMS IN OUT VERSION VERSION_TEXT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "man_page.cmake needs -D${var}=...")
  endif()
endforeach()
file(READ ${IN} page)
# In roff a plain "-" may be set as a hyphen; the version text is typed as it is.
string(REPLACE "-" "\\-" roff_version_text "${VERSION_TEXT}")
foreach(word IN ITEMS "@PROJECT_VERSION@" "@KORVANTA_VERSION_TEXT@")
  string(FIND "${page}" "${word}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${IN} does not name ${word}")
  endif()
endforeach()
string(REPLACE "@PROJECT_VERSION@" "${VERSION}" page "${page}")
string(REPLACE "@KORVANTA_VERSION_TEXT@" "${roff_version_text}" page "${page}")
file(WRITE ${OUT} "${page}")
