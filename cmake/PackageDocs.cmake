# Build step for the Debian packages' documents: the manual page made from the README and the
# compressed changelog of one package.
#   cmake -DKIND=man -DREADME=... -DSCRIPT=... -DPROGRAM=... -DVERSION=... -DSUMMARY=...
#         -DOPTIONS=... [-DENVIRONMENT=...] -DOUT=dir/PROGRAM.1.gz -P PackageDocs.cmake
#   cmake -DKIND=changelog -DTEMPLATE=... -DPACKAGE=... -DVERSION=... -DMAINTAINER=...
#         -DOUT=dir/changelog.gz -P PackageDocs.cmake
string(REGEX REPLACE "\\.gz$" "" plain "${OUT}")
get_filename_component(dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
if(KIND STREQUAL "man")
  execute_process(
    COMMAND sh "${SCRIPT}" "${README}" "${PROGRAM}" "${VERSION}" "${SUMMARY}" "${OPTIONS}"
            "${ENVIRONMENT}"
    OUTPUT_FILE "${plain}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the manual page of ${PROGRAM} could not be made from ${README}")
  endif()
elseif(KIND STREQUAL "changelog")
  # The date of the build's sources when given (reproducible builds), else of today.
  string(TIMESTAMP DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file("${TEMPLATE}" "${plain}" @ONLY)
else()
  message(FATAL_ERROR "KIND must be man or changelog")
endif()
# gzip -n: no name or time stamp inside, as Debian wants.
execute_process(COMMAND gzip -9nf "${plain}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${plain}")
endif()
