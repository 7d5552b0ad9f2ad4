# Gathers the files of the Windows installer and zip in one folder, afresh,
# and strips the programs and libraries of their debug information.
#   cmake -DSTAGE=<folder> -DSTRIP=<strip> -DFILES="<file>|<file>|..." -P stage.cmake
string(REPLACE "|" ";" files "${FILES}")
file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}")
foreach(f ${files})
  get_filename_component(leaf "${f}" NAME)
  file(COPY_FILE "${f}" "${STAGE}/${leaf}")
  if(leaf MATCHES "\\.(exe|dll|DLL)$")
    execute_process(COMMAND "${STRIP}" --strip-debug "${STAGE}/${leaf}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${STRIP} --strip-debug ${leaf} failed")
    endif()
  endif()
endforeach()
