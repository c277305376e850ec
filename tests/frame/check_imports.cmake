# cmake -DNM=nm -DMODULE=libzuvavazoduz.so -P check_imports.cmake
# Fails unless the module hands its result to the host through the one form
# of SetSuccess that every host provides, taking the result by const
# reference: a host without the reference host's rvalue overload could not
# load a module that imports it.
execute_process(COMMAND ${NM} -D --undefined-only -C ${MODULE}
  RESULT_VARIABLE result OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${MODULE}: ${errors}")
endif()

set(forms "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "APIResponse::SetSuccess(\\(.*\\))$")
    list(APPEND forms "${CMAKE_MATCH_1}")
  endif()
endforeach()

set(expected "(Json::Value const&)")
if(NOT forms STREQUAL expected)
  message(FATAL_ERROR "SetSuccess forms imported: ${forms}\nexpected: ${expected}")
endif()
message(STATUS "SetSuccess imported as ${forms}")
