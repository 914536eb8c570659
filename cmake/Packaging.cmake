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
    "remove duplicates from, merge, split, subtract and count URL lists")
# Lines of at most 80 columns, paragraphs apart, as Debian shows them. Every
# job is named, and every program.
if(TESSILY_BUILD_UI)
  set(_holds "the window (tessily), the command-line front end\n"
             "(tessily-cli) with its manual page and bash completion, and the cluster\n"
             "tool (tessily-dask), which spreads a dedup or a count of tessily-cli over a\n"
             "Dask cluster.")
else()
  set(_holds "the command-line front end (tessily-cli) with its\n"
             "manual page and bash completion, and the cluster tool (tessily-dask), which\n"
             "spreads a dedup or a count of tessily-cli over a Dask cluster.")
endif()
string(CONCAT _holds ${_holds})
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "${TESSILY_PRODUCT_NAME} works on plain text lists of URLs, one URL per line,\n"
  "of millions of lines and larger than memory. It removes duplicate URLs or\n"
  "keeps one URL per domain (dedup), joins lists into one (merge), cuts a list\n"
  "into numbered parts (split), keeps the lines of a list whose key is in none\n"
  "of some other lists (subtract) or in one of them (common), and counts the\n"
  "lines of each URL, origin, host or site (count).\n"
  "\n"
  "This package holds ${_holds}")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# tessily-dask is a Python 3 script that runs tessily-cli on a Dask cluster
# (python3-distributed, recommended: only the cluster tool needs it). The
# window's font falls back to Liberation Sans where Arial is missing. The
# libraries the programs link are added to Depends by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3")
if(TESSILY_BUILD_UI)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-liberation, python3-distributed")
else()
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-distributed")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
