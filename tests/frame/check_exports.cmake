# cmake -DNM=nm -DMODULE=libzuvavazoduz.so -P check_exports.cmake
# Fails unless the module's dynamic symbol table defines exactly the two
# table functions and the two tables, undecorated.
execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
  RESULT_VARIABLE result OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${MODULE}: ${errors}")
endif()

set(names "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] +([^ ]+)$")
    list(APPEND names "${CMAKE_MATCH_1}")
  elseif(NOT line STREQUAL "")
    message(FATAL_ERROR "unexpected line from ${NM}: ${line}")
  endif()
endforeach()
list(SORT names)

set(expected GetAPICheckTable GetAPITable gCheckTable gTable)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exported: ${names}\nexpected: ${expected}\n${listing}")
endif()
message(STATUS "exported: ${names}")
