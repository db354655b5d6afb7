# Writes the version file beside a built program and removes the rebuild's
# failure marker when one is named:
#   cmake -DOUT=<file> -DVERSION=<text> [-DMARKER=<file>] -P write_build_version.cmake
file(WRITE "${OUT}" "${VERSION}\n")
if(MARKER)
  file(REMOVE "${MARKER}")
endif()
