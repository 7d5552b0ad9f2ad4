# The layers of the tree, as the build sees them.
#
# No folder sees the whole tree. A folder's sources reach the headers of
# another folder only through a target of that folder which names them:
#
#   qiv_header_layer(NAME h1 h2 ...)
#
# makes the INTERFACE target NAME, whose include directory holds links to
# exactly the listed headers (paths relative to the calling folder), each at
# its own path from the top of the tree ("core/channel/request_block.h"), in
# ${CMAKE_BINARY_DIR}/layers/NAME/. Linking NAME lets a source include those
# headers as everywhere else in the tree, and nothing more: a header left off
# the list is not found ("No such file or directory"). A folder that
# includes its own headers by their tree path lists them in a layer of its
# own and links it PRIVATE.
#
# The tests (tests/) see the whole tree: they test what lies behind the
# layers too.
function(qiv_header_layer name)
  set(dir ${CMAKE_BINARY_DIR}/layers/${name})
  file(REMOVE_RECURSE ${dir})  # a header taken off the list must not stay reachable
  foreach(header ${ARGN})
    get_filename_component(abs ${header} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT EXISTS ${abs})
      message(FATAL_ERROR "qiv_header_layer(${name}): no header ${abs}")
    endif()
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    get_filename_component(sub ${dir}/${rel} DIRECTORY)
    file(MAKE_DIRECTORY ${sub})
    file(CREATE_LINK ${abs} ${dir}/${rel} SYMBOLIC COPY_ON_ERROR)
  endforeach()
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE ${dir})
endfunction()
