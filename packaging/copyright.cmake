# Writes the package's copyright file: zarv's own licence, then the notices of
# the libraries whose code the binary carries (CLI11 compiled in; libedit and
# what it needs linked from static archives), taken from their Debian
# packages on the build machine, so they are those of the versions linked.
#
# cmake -DLICENSE=FILE -DOUTPUT=FILE -DPACKAGES="a;b" -P copyright.cmake
file(READ ${LICENSE} text)
string(APPEND text "\n\nThe zarv binary includes code from the following libraries, under these terms.\n")
foreach(package IN LISTS PACKAGES)
  set(notice /usr/share/doc/${package}/copyright)
  if(NOT EXISTS ${notice})
    message(FATAL_ERROR "no copyright file for ${package}: ${notice}")
  endif()
  file(READ ${notice} notice_text)
  string(APPEND text "\n======== ${package} (Debian's ${notice}) ========\n\n${notice_text}")
endforeach()
file(WRITE ${OUTPUT} "${text}")
