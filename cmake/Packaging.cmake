# `cpack -G DEB` in the build folder: one package with everything
# `cmake --install` puts in place. Its library dependencies are read off the
# installed programs by dpkg-shlibdeps (package dpkg-dev, with `file`), so
# they follow whatever the build linked against.
set(TESSILY_MAINTAINER "Morvane <packages@morvane.example>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME "tessily")
set(CPACK_PACKAGE_VENDOR "Morvane")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${TESSILY_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${TESSILY_MAKER_URL}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "remove duplicate URLs, merge and split very long URL lists")
# Lines of at most 80 columns, paragraphs apart, as Debian shows them.
if(TESSILY_BUILD_UI)
  set(_holds "the window, tessily, and the command-line front end,\n"
             "tessily-cli, with its manual page and bash completion.")
else()
  set(_holds "the command-line front end, tessily-cli, with its\n"
             "manual page and bash completion.")
endif()
string(CONCAT _holds ${_holds})
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "${TESSILY_PRODUCT_NAME} works on plain text lists of URLs, one URL per line,\n"
  "of millions of lines and larger than memory. It removes duplicate URLs (or\n"
  "keeps one URL per domain), merges lists and splits a list into numbered\n"
  "parts.\n"
  "\n"
  "This package holds ${_holds}")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(TESSILY_BUILD_UI)
  # The window's font falls back to Liberation Sans where Arial is missing.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-liberation")
endif()

# tessily-dask runs tessily-cli on a Dask cluster: Debian's Dask, only for
# those who run it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-distributed")

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
