# Build-wide options: warnings, sanitizers, the client's code page, and the service endpoints.

set(TELLARO_SANITIZE "" CACHE STRING "Sanitizers to build with: '', 'address,undefined' or 'thread'")
set(TELLARO_WEB_SERVICE_HOST "ws.tellaro.example" CACHE STRING "Web-service host compiled in")
set(TELLARO_SIP_SERVER_HOST "sip.tellaro.example" CACHE STRING "SIP server host compiled in")
set(TELLARO_UPDATE_HOST "update.tellaro.example" CACHE STRING "Update host compiled in")
set(TELLARO_WEB_SITE "http://www.tellaro.example" CACHE STRING "Base address of the service's web pages")
set(TELLARO_BANNER_HOST "static.tellaro.example" CACHE STRING "Static-content (banner) host compiled in")

set(TELLARO_WARNINGS -Wall -Wextra)

# CI builds (./run test, ./run check) turn warnings into errors so that none creeps in; a
# developer's own build keeps them as warnings, so a new compiler cannot stop a day's work.
option(TELLARO_WERROR "Treat compiler warnings in our own targets as errors" OFF)
if(TELLARO_WERROR)
  list(APPEND TELLARO_WARNINGS -Werror)
endif()

if(TELLARO_SANITIZE)
  add_compile_options(-fsanitize=${TELLARO_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${TELLARO_SANITIZE})
  if(TELLARO_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

# Every target of ours gets the warnings; client targets also get the code page (see tellaro_client_target).
function(tellaro_target target)
  target_compile_options(${target} PRIVATE ${TELLARO_WARNINGS})
endfunction()

# The client works in the double-byte Chinese code page: narrow literals become GBK (CP936)
# bytes. The compiler is told GB18030, the superset of CP936 that encodes every CP936 character
# with the same bytes, because C++20's <chrono> holds a micro sign that CP936 lacks and would not
# compile otherwise.
# Clang knows no execution character set but UTF-8: its builds (the fuzzing harnesses) keep
# UTF-8 literals, so their Chinese texts differ from the program's; nothing they check depends on
# those bytes.
function(tellaro_client_target target)
  tellaro_target(${target})
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -finput-charset=UTF-8 -fexec-charset=GB18030)
  endif()
endfunction()
