# cpack --config build/CPackConfig.cmake (from anywhere; the .debs go to build/packages):
#   zorva-plugin-scanner       zorva-scan, its man page and bash completion, and the scanner
#                              it runs in /usr/libexec/zorva, off PATH
#   zorva-plugin-scanner-dev   the zorva_host JUCE module, the headers it installs and its
#                              CMake package, which names the scanner of the other package
# each with its copyright and changelog in /usr/share/doc/<package> (packaging/).
set(CPACK_PACKAGE_NAME "${ZORVA_TOOL_PACKAGE_NAME}")
set(CPACK_PACKAGE_VENDOR "ZORVA")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Scans VST3 plug-ins out of process, for JUCE hosts and from the command line")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_GENERATOR DEB)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tool dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "ZORVA developers <dev@zorva.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION "sound")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME "${ZORVA_TOOL_PACKAGE_NAME}")
set(CPACK_COMPONENT_TOOL_DESCRIPTION "Scans VST3 plug-ins out of process, from the command line
 zorva-scan lists the VST3 plug-ins in a set of bundles or folders, each bundle
 opened in a scanner process of its own, so that a plug-in that crashes or hangs
 fails only itself. Results are cached; failures are named with their reason.")
# The executables' library dependencies, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)

# Building a host against the module needs JUCE's sources, nlohmann's JSON headers and
# simdjson, which its CMake package finds, and the scanner of the same version.
set(CPACK_DEBIAN_DEV_PACKAGE_NAME "${ZORVA_DEV_PACKAGE_NAME}")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel")
set(CPACK_COMPONENT_DEV_DESCRIPTION "JUCE module to scan VST3 plug-ins out of process
 The zorva_host JUCE module moves a JUCE host's plug-in scanning into scanner
 processes (OutOfProcessScanner for a KnownPluginList, ScanPool, a scan cache),
 with its CMake package: find_package(ZorvaPluginScanner) gives zorva::zorva_host.")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "${ZORVA_TOOL_PACKAGE_NAME} (= ${PROJECT_VERSION}), juce-modules-source (>= 7.0.5), nlohmann-json3-dev (>= 3.11), libsimdjson-dev (>= 3.0)")

include(CPack)
