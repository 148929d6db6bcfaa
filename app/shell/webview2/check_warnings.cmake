# Compiles each of the shell's sources (syntax and semantics, no code) with the given
# warnings as errors; the WebView2 SDK's and the dependencies' headers are system
# headers, as in the build. Run by the test webview2_shell_warnings.
#   cmake -DCOMPILER=... -DSOURCES=a;b -DINCLUDES=... -DSYSTEM_INCLUDES=... -DDEFINITIONS=... -DWARNINGS=... -P check_warnings.cmake
set(arguments -fsyntax-only -std=c++20 -Werror ${WARNINGS})
foreach(include ${INCLUDES})
  list(APPEND arguments "-I${include}")
endforeach()
foreach(include ${SYSTEM_INCLUDES})
  list(APPEND arguments -isystem "${include}")
endforeach()
foreach(definition ${DEFINITIONS})
  list(APPEND arguments "-D${definition}")
endforeach()
set(failed 0)
foreach(source ${SOURCES})
  execute_process(COMMAND "${COMPILER}" ${arguments} "${source}" RESULT_VARIABLE status ERROR_VARIABLE errors
                  OUTPUT_VARIABLE output)
  if(NOT status EQUAL 0 OR NOT "${errors}${output}" STREQUAL "")
    message("${source}:\n${output}${errors}")
    set(failed 1)
  else()
    message("clean: ${source}")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "the shell does not compile cleanly with ${WARNINGS}")
endif()
