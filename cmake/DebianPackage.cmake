# cpack --config build/CPackConfig.cmake (from anywhere; the .debs go to build/packages):
#   zorva-plugin-scanner       zorva-scan, its man page and bash completion, and the scanner
#                              and the checker it runs in /usr/libexec/zorva, off PATH
#   zorva-plugin-scanner-dev   the zorva_host JUCE module, the headers it installs and its
#                              CMake package, which names the other package's scanner and checker
# each with its copyright and changelog in /usr/share/doc/<package> (packaging/).
set(CPACK_PACKAGE_NAME "${ZORVA_TOOL_PACKAGE_NAME}")
set(CPACK_PACKAGE_VENDOR "ZORVA")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_GENERATOR DEB)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tool dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "ZORVA developers <dev@zorva.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION "sound")

# Each package's Description is its component's: its own summary line, then paragraphs,
# which CPack writes in Debian's form (each line one space in, " ." between paragraphs).
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put that one summary above both.
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME "${ZORVA_TOOL_PACKAGE_NAME}")
set(CPACK_COMPONENT_TOOL_DESCRIPTION "command-line scanner of VST3 plug-ins, each in a process of its own
zorva-scan lists the VST3 plug-ins in bundles or folders. Each bundle is
opened in a scanner process, so that a plug-in that crashes or hangs fails
only itself, named with its reason and the log its scanner left. Results
are cached, and only new or changed bundles are scanned again.

With --check it also opens and plays every plug-in found, in a checker
process, and names the step in which a plug-in crashes, hangs or outputs
invalid samples. It can write a JUCE KnownPluginList with the failures
blocklisted.

The scanner and the checker are installed in /usr/libexec/zorva, off PATH.")
# The executables' library dependencies, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)

# Building a host against the module needs JUCE's sources, nlohmann's JSON headers and
# simdjson, which its CMake package finds, and the scanner of the same version.
set(CPACK_DEBIAN_DEV_PACKAGE_NAME "${ZORVA_DEV_PACKAGE_NAME}")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel")
set(CPACK_COMPONENT_DEV_DESCRIPTION "JUCE module for hosts that scan VST3 plug-ins out of process
The zorva_host JUCE module moves a JUCE host's plug-in scanning into scanner
processes: OutOfProcessScanner for a KnownPluginList, ScanPool to scan many
bundles in parallel under a time limit each, and a scan cache. PluginChecker
plays a plug-in in a checker process before the host loads it.

This package has the module's sources and its CMake package:
find_package(ZorvaPluginScanner) gives zorva::zorva_host. Hosts built with it
run the scanner and the checker of the zorva-plugin-scanner package.")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "${ZORVA_TOOL_PACKAGE_NAME} (= ${PROJECT_VERSION}), juce-modules-source (>= 7.0.5), nlohmann-json3-dev (>= 3.11), libsimdjson-dev (>= 3.0)")

include(CPack)
