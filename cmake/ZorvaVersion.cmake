# The version has one source, project() in the top CMakeLists.txt. Code reads it from
# a generated zorva/ZorvaVersion.h, in the build tree's protocol/ (ZORVA_VERSION_INCLUDE_DIR),
# installed into the module beside the other headers both ends share.
#
# JUCE reads the module's version from the declaration in zorva_host.h, which has to
# hold it as a literal: configuring checks that it says the same.
set(ZORVA_VERSION_INCLUDE_DIR "${PROJECT_BINARY_DIR}/protocol")
configure_file("${PROJECT_SOURCE_DIR}/protocol/zorva/ZorvaVersion.h.in"
               "${ZORVA_VERSION_INCLUDE_DIR}/zorva/ZorvaVersion.h" @ONLY)

set(zorvaModuleHeader "${PROJECT_SOURCE_DIR}/host/zorva_host/zorva_host.h")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${zorvaModuleHeader}")
file(STRINGS "${zorvaModuleHeader}" zorvaModuleVersionLine REGEX "^[ \t]*version:")
string(REGEX REPLACE "^[ \t]*version:[ \t]*([^ \t]*).*$" "\\1" zorvaModuleVersion "${zorvaModuleVersionLine}")

if(NOT zorvaModuleVersion STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "The zorva_host module declaration (${zorvaModuleHeader}) says "
                        "\"version: ${zorvaModuleVersion}\", but the project is version ${PROJECT_VERSION}: "
                        "make the two agree.")
endif()

# What the scanner, the checker and the host module all compile against: the messages of the
# pipe and the version (protocol/), and the JUCE 7/8 differences, POSIX and text helpers (common/).
set(ZORVA_SHARED_INCLUDE_DIRS "${PROJECT_SOURCE_DIR}/protocol" "${PROJECT_SOURCE_DIR}/common" "${ZORVA_VERSION_INCLUDE_DIR}")

# A host that adds this project as a subdirectory sees the version under the same name
# as one that finds the installed package.
if(NOT PROJECT_IS_TOP_LEVEL)
    set(ZorvaPluginScanner_VERSION "${PROJECT_VERSION}" PARENT_SCOPE)
endif()
