# Unity builds by folder: the sources of a target that share a folder are compiled as one
# translation unit, so the headers they share (the simulator's, nlohmann/json, CLI11,
# GoogleTest) are parsed, instantiated and optimized once per folder instead of once per
# file. The groups follow the folders, not a count of files, so a file added later joins its
# folder's unit and moves no other file into another unit. Names at file scope (anonymous
# namespaces, static functions and variables) must therefore differ between the files of one
# folder. -DPLATINIT_UNITY=OFF compiles every file on its own.
option(PLATINIT_UNITY "Compile the host targets' sources as one unit per folder" ON)

function(platinit_unity_by_folder target)
  if(NOT PLATINIT_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(sourceDir ${target} SOURCE_DIR)
  foreach(source ${sources})
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${sourceDir})
    get_filename_component(folder ${path} DIRECTORY)
    file(RELATIVE_PATH group ${CMAKE_SOURCE_DIR} ${folder})
    string(MAKE_C_IDENTIFIER "${group}" group)
    set_property(SOURCE ${source} TARGET_DIRECTORY ${target} PROPERTY UNITY_GROUP ${group})
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()
