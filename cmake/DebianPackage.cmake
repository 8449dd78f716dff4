# cpack -G DEB: the executables, the module and the CMake package under /usr.
set(CPACK_PACKAGE_NAME "zorva-plugin-scanner")
set(CPACK_PACKAGE_VENDOR "ZORVA")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Scans VST3 plug-ins out of process, for JUCE hosts and from the command line")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "ZORVA developers <dev@zorva.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
# The executables' library dependencies, as dpkg-shlibdeps finds them; building a host
# against the module needs JUCE's sources, nlohmann's JSON headers and simdjson.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "juce-modules-source (>= 7.0.5), nlohmann-json3-dev (>= 3.11), libsimdjson-dev (>= 3.0)")
include(CPack)
