# Fails when the factorisation test's object calls a C library logarithm or
# lgamma: its p-value must not depend on the C library's logarithm.
# Run with -DNM=<nm> -DOBJECTS=<the engine's objects, ;-separated>.
foreach(object IN LISTS OBJECTS)
  if(object MATCHES "factorisation\\.cpp\\.o$")
    set(found "${object}")
  endif()
endforeach()
if(NOT found)
  message(FATAL_ERROR "no factorisation object among ${OBJECTS}")
endif()
execute_process(COMMAND "${NM}" -u "${found}" OUTPUT_VARIABLE undefined RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${found}")
endif()
# The C names (log, log1p, log2, lgamma, lgamma_r, ..., with a symbol version).
string(REGEX MATCHALL "[ \n](log|log1p|log2|log10|logl|lgamma|lgamma_r|lgammal)(@[^\n]*)?\n" calls "${undefined}\n")
if(calls)
  message(FATAL_ERROR "${found} calls ${calls}")
endif()
