# qm_write_if_changed(PATH CONTENT): writes the file only when its content differs,
# so a generated source that did not change does not trigger a rebuild.
function(qm_write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
endfunction()
