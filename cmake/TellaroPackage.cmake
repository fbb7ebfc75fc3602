# The Debian packages, made by CPack from the install rules (`./run package`):
#   tellaro          the program, its updater, the desktop entry (also the handler of tel: and
#                    sip: links), the icons and the manual page (resources/desktop)
#   tellaro-service  the local service and its manual page
# Their library dependencies come from dpkg-shlibdeps. Each package carries its copyright and
# changelog as Debian wants them; the manual pages are made from the README's tables of switches.
if(NOT TELLARO_WITH_UI OR NOT TARGET tellaro OR NOT TARGET tellaro-service)
  return()
endif()
include(GNUInstallDirs)

set(TELLARO_PACKAGE_MAINTAINER "Tellaro packages <packages@tellaro.example>")
install(TARGETS tellaro-service RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT service)

set(_docs ${PROJECT_BINARY_DIR}/package-docs)
set(_readme ${PROJECT_SOURCE_DIR}/README.md)
set(_script ${PROJECT_SOURCE_DIR}/tools/manpage/readme2man.sh)
set(_docsScript ${PROJECT_SOURCE_DIR}/cmake/PackageDocs.cmake)
add_custom_command(OUTPUT ${_docs}/tellaro.1.gz
  COMMAND ${CMAKE_COMMAND} -DKIND=man -DREADME=${_readme} -DSCRIPT=${_script} -DPROGRAM=tellaro
          -DVERSION=${PROJECT_VERSION}
          "-DSUMMARY=desktop softphone for a prepaid calling service"
          "-DOPTIONS=## Command line" "-DENVIRONMENT=## Endpoints"
          -DOUT=${_docs}/tellaro.1.gz -P ${_docsScript}
  DEPENDS ${_readme} ${_script} ${_docsScript} VERBATIM)
add_custom_command(OUTPUT ${_docs}/tellaro-service.1.gz
  COMMAND ${CMAKE_COMMAND} -DKIND=man -DREADME=${_readme} -DSCRIPT=${_script}
          -DPROGRAM=tellaro-service -DVERSION=${PROJECT_VERSION}
          "-DSUMMARY=the calling service of the Tellaro softphone, on this machine"
          "-DOPTIONS=## The local service"
          -DOUT=${_docs}/tellaro-service.1.gz -P ${_docsScript}
  DEPENDS ${_readme} ${_script} ${_docsScript} VERBATIM)
set(_outputs ${_docs}/tellaro.1.gz ${_docs}/tellaro-service.1.gz)
foreach(package tellaro tellaro-service)
  add_custom_command(OUTPUT ${_docs}/${package}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -DKIND=changelog
            -DTEMPLATE=${PROJECT_SOURCE_DIR}/resources/debian/changelog.in
            -DPACKAGE=${package} -DVERSION=${PROJECT_VERSION}
            "-DMAINTAINER=${TELLARO_PACKAGE_MAINTAINER}"
            -DOUT=${_docs}/${package}/changelog.gz -P ${_docsScript}
    DEPENDS ${PROJECT_SOURCE_DIR}/resources/debian/changelog.in ${_docsScript} VERBATIM)
  list(APPEND _outputs ${_docs}/${package}/changelog.gz)
endforeach()
add_custom_target(package-docs ALL DEPENDS ${_outputs})

install(FILES ${_docs}/tellaro.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)
install(FILES ${_docs}/tellaro-service.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT service)
foreach(entry "tellaro;client" "tellaro-service;service")
  list(GET entry 0 package)
  list(GET entry 1 component)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/debian/copyright ${_docs}/${package}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tellaro)
set(CPACK_PACKAGE_VENDOR Tellaro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TELLARO_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client service)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TELLARO_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${TELLARO_WEB_SITE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME tellaro)
set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME tellaro-service)
# libcurl is loaded at the first transfer and libre when the SIP engine starts, neither linked, so
# dpkg-shlibdeps cannot see them (curl_url and its parts need 7.62; libre as Debian 12 has it).
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "libcurl4 (>= 7.62.0), libre0 (>= 1.1.0)")
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "libre0 (>= 1.1.0)")
# The fonts the skin's Chinese texts are drawn with, and the opener of the web pages.
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "fonts-noto-cjk, xdg-utils")
set(CPACK_DEBIAN_CLIENT_DESCRIPTION
    "desktop softphone for a prepaid calling service
Tellaro signs in to a prepaid calling service with a service number, a
bound mobile number or e-mail address, registers with the service's SIP
server and places voice calls (G.711, G.729) to telephone numbers from a
dial pad, the contacts or the recent calls. It keeps one copy per desktop,
sits in the notification area, and dials tel: and sip: links.")
set(CPACK_DEBIAN_SERVICE_DESCRIPTION
    "local calling service for the Tellaro softphone
A stand-in for the calling service on this machine: the web interface,
the SIP server with its demo lines (an echo line, tone lines, refusals),
the update host, the web pages and the banner, on one SQLite file. The
Tellaro demo and tests run against it.")
include(CPack)
