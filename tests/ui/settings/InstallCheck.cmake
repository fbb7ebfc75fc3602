# Installs the build into PREFIX and checks what the desktop needs to show and start the program.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}\n${err}")
endif()

set(entry ${PREFIX}/share/applications/tellaro.desktop)
foreach(file bin/tellaro libexec/tellaro/PhoneUpdate bin/tellaro-service
        share/applications/tellaro.desktop
        share/icons/hicolor/16x16/apps/tellaro.png share/icons/hicolor/32x32/apps/tellaro.png
        share/man/man1/tellaro.1.gz share/man/man1/tellaro-service.1.gz
        share/doc/tellaro/copyright share/doc/tellaro/changelog.gz)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
foreach(program bin/tellaro libexec/tellaro/PhoneUpdate bin/tellaro-service)
  execute_process(COMMAND test -x ${PREFIX}/${program} RESULT_VARIABLE notExecutable)
  if(notExecutable)
    message(FATAL_ERROR "${program} is not executable")
  endif()
endforeach()

# The entry takes telephone links and hands them to the program.
file(READ ${PREFIX}/share/applications/tellaro.desktop text)
if(NOT text MATCHES "\nExec=tellaro %u\n" OR NOT text MATCHES "x-scheme-handler/tel;" OR
   NOT text MATCHES "x-scheme-handler/sip;")
  message(FATAL_ERROR "the entry does not take tel: and sip: links:\n${text}")
endif()

# The entry starts the installed program and names the installed icon.
file(STRINGS ${entry} lines)
set(exec "")
set(icon "")
foreach(line IN LISTS lines)
  if(line MATCHES "^Exec=([^ ]+)")
    set(exec ${CMAKE_MATCH_1})
  elseif(line MATCHES "^Icon=(.+)$")
    set(icon ${CMAKE_MATCH_1})
  endif()
endforeach()
if(NOT exec STREQUAL "tellaro" OR NOT icon STREQUAL "tellaro")
  message(FATAL_ERROR "unexpected Exec '${exec}' or Icon '${icon}' in ${entry}")
endif()

find_program(VALIDATE desktop-file-validate)
if(VALIDATE)
  execute_process(COMMAND ${VALIDATE} ${entry} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
    message(FATAL_ERROR "desktop-file-validate: ${out}")
  endif()
else()
  message(STATUS "desktop-file-validate not found: the entry's syntax is not checked")
endif()
file(REMOVE_RECURSE ${PREFIX})
message(STATUS "installed programs, menu entry and icons check out")
