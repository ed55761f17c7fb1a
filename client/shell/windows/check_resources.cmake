# Compiles the Windows resources with mingw's windres and checks what the
# compiled file holds: the icon group 32512 with six images, the version strings.
execute_process(COMMAND ${WINDRES} --preprocessor=cpp -J rc -O res -i ${RC} -o ${OUT}
  WORKING_DIRECTORY ${SRC_DIR} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "windres failed: ${err}")
endif()
file(READ ${OUT} hex HEX)
# RT_GROUP_ICON (14) named 32512 (0x7f00): type ffff 0e00, name ffff 007f.
string(FIND "${hex}" "ffff0e00ffff007f" at)
if(at EQUAL -1)
  message(FATAL_ERROR "no icon group 32512")
endif()
# Six RT_ICON (3) images, ids 1 to 6.
foreach(id 01 02 03 04 05 06)
  string(FIND "${hex}" "ffff0300ffff${id}00" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "icon image ${id} missing")
  endif()
endforeach()
# The manifest (RT_MANIFEST 24, id 1) and one version block (RT_VERSION 16, id 1).
foreach(pair "ffff1800ffff0100" "ffff1000ffff0100")
  string(FIND "${hex}" "${pair}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "resource ${pair} missing")
  endif()
endforeach()
# "CompanyName" in UTF-16LE.
string(FIND "${hex}" "43006f006d00700061006e0079004e0061006d006500" at)
if(at EQUAL -1)
  message(FATAL_ERROR "no CompanyName string")
endif()
