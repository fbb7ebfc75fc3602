# Which folders a build takes. TELLARO_WITH_UI=OFF leaves out everything that needs widgets (the
# skin, the views, the program itself and their tests): the ThreadSanitizer run covers the engines
# and the local service that way, in a fraction of the build time.
option(TELLARO_WITH_UI "Build the user interface, the program and their tests" ON)

set(TELLARO_UI_FOLDERS
  src/controls src/views resources/images resources/desktop tools/skingen tests/ui tests/unit/views
  tests/e2e bench)

# Whether this build takes the folder (a path relative to the project), or one it lies in.
function(tellaro_folder_wanted rel out)
  set(${out} TRUE PARENT_SCOPE)
  if(NOT TELLARO_WITH_UI)
    foreach(ui ${TELLARO_UI_FOLDERS})
      if(rel STREQUAL ui OR rel MATCHES "^${ui}/")
        set(${out} FALSE PARENT_SCOPE)
      endif()
    endforeach()
  endif()
endfunction()

# Adds every sub-folder of the current folder that has a CMakeLists.txt and that this build takes.
function(tellaro_add_subfolders)
  file(GLOB _areas LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(area ${_areas})
    if(IS_DIRECTORY ${area} AND EXISTS ${area}/CMakeLists.txt)
      file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${area})
      tellaro_folder_wanted(${_rel} _wanted)
      if(NOT _wanted)
        continue()
      endif()
      add_subdirectory(${area})
    endif()
  endforeach()
endfunction()
