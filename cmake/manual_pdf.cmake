# Makes the PDF manual from the HTML manual: the version put in, then WeasyPrint
# lays it out on pages with data/manual_print/print.css (images read from the
# manual's own folder). Run as: cmake -DSRC=<data/manual> -DCSS=<print.css>
# -DVERSION=<x.y.z> -DWORK=<folder> -DOUT=<pdf> -DWEASYPRINT=<program> -P manual_pdf.cmake
file(READ "${SRC}/manual.html" page)
string(REPLACE "{{VERSION}}" "${VERSION}" page "${page}")
string(REPLACE "{{VERSION_FILE}}" "${VERSION}" page "${page}")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/manual.html" "${page}")
file(COPY "${SRC}/img" DESTINATION "${WORK}")
# Written beside and renamed, so an interrupted run leaves no half file.
execute_process(
  COMMAND "${WEASYPRINT}" --quiet --stylesheet "${CSS}" "${WORK}/manual.html" "${OUT}.part"
  RESULT_VARIABLE rc ERROR_VARIABLE errors)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}.part")
  message(FATAL_ERROR "the PDF manual could not be made: ${errors}")
endif()
file(RENAME "${OUT}.part" "${OUT}")
