# Adds fuzz/ to a build whose top-level list does not pick it up itself. Passed by scripts/fuzz.sh
# as -DCMAKE_PROJECT_INCLUDE=<this file>; the folder's list is read once every component is defined.
function(om_fuzz_attach)
  get_property(listed GLOBAL PROPERTY OM_FUZZ_LISTED)
  if(NOT listed)
    include("${CMAKE_SOURCE_DIR}/fuzz/CMakeLists.txt")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL om_fuzz_attach)
