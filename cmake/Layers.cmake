# The core is built in layers, each folder a library of its own. A layer's
# headers are included with their folder ("dedup/gather.h"), and a target
# sees only the folders of the layers it links: its include path holds a
# folder of links, one per layer, instead of the source tree. An include of
# a layer that is not linked (a layer above, or one beside it) then fails to
# build rather than waiting for a review to catch it.
#
#   tessily_layer(TARGET FOLDER)   makes FOLDER's headers visible, as
#                                  "NAME/...", to TARGET and whatever links it
function(tessily_layer target folder)
  get_filename_component(name "${folder}" NAME)
  set(dir "${CMAKE_BINARY_DIR}/layers/${target}")
  file(MAKE_DIRECTORY "${dir}")
  file(CREATE_LINK "${folder}" "${dir}/${name}" SYMBOLIC)
  target_include_directories(${target} PUBLIC "${dir}")
endfunction()
