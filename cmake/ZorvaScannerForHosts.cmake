# For a JUCE host that adds this project as a subdirectory and links zorva::zorva_host:
#
#   zorva_add_scanner_to(<host target>
#       [INSTALL_DESTINATION <dir>]        where the host's install puts the scanner and
#                                          the checker, e.g. ${CMAKE_INSTALL_LIBEXECDIR}/myhost
#       [HOST_INSTALL_DESTINATION <dir>]   where it puts the host's executable
#                                          (default ${CMAKE_INSTALL_BINDIR})
#       [COMPONENT <component>])           the install component of the two
#
# The module runs the scanner and finds the checker (ScanOptions::checkPlugins,
# PluginChecker) beside it, so the two always go together. In the build tree both are
# linked beside the host's executable, where the module looks first after any installed
# path. With INSTALL_DESTINATION both are installed there, and the module is told the
# scanner's path relative to the host's installed executable (its real file, symlinks
# resolved), so the installed host finds its own scanner wherever the prefix is, however
# it is started (and never the build tree's). Relative destinations are taken under the
# install prefix.
function(zorva_add_scanner_to host)
    cmake_parse_arguments(ARG "" "INSTALL_DESTINATION;HOST_INSTALL_DESTINATION;COMPONENT" "" ${ARGN})

    if(ARG_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "zorva_add_scanner_to: unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
    endif()

    set(helpers zorva-plugin-scanner zorva-plugin-checker)
    add_dependencies(${host} ${helpers})

    foreach(helper IN LISTS helpers)
        add_custom_command(TARGET ${host} POST_BUILD
            COMMAND "${CMAKE_COMMAND}" -E create_symlink "$<TARGET_FILE:${helper}>" "$<TARGET_FILE_DIR:${host}>/${helper}"
            VERBATIM)
    endforeach()

    if(NOT ARG_INSTALL_DESTINATION)
        return()
    endif()

    if(NOT ARG_HOST_INSTALL_DESTINATION)
        set(ARG_HOST_INSTALL_DESTINATION "${CMAKE_INSTALL_BINDIR}")
    endif()

    set(component)

    if(ARG_COMPONENT)
        set(component COMPONENT "${ARG_COMPONENT}")
    endif()

    install(TARGETS ${helpers} RUNTIME DESTINATION "${ARG_INSTALL_DESTINATION}" ${component})

    # Both under one made-up prefix when relative, so that only the folders count.
    foreach(dir IN ITEMS INSTALL_DESTINATION HOST_INSTALL_DESTINATION)
        if(IS_ABSOLUTE "${ARG_${dir}}")
            set(${dir} "${ARG_${dir}}")
        else()
            set(${dir} "/prefix/${ARG_${dir}}")
        endif()
    endforeach()

    if(IS_ABSOLUTE "${ARG_INSTALL_DESTINATION}" AND NOT IS_ABSOLUTE "${ARG_HOST_INSTALL_DESTINATION}")
        set(scannerPath "${ARG_INSTALL_DESTINATION}/zorva-plugin-scanner")
    else()
        file(RELATIVE_PATH scannerPath "${HOST_INSTALL_DESTINATION}" "${INSTALL_DESTINATION}/zorva-plugin-scanner")
    endif()

    # The module's sources are compiled into the host's own target.
    target_compile_definitions(${host} PRIVATE ZORVA_SCANNER_INSTALL_PATH="${scannerPath}")
endfunction()
