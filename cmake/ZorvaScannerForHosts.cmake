# For a JUCE host that adds this project as a subdirectory and links zorva::zorva_host:
#
#   zorva_add_scanner_to(<host target>
#       [INSTALL_DESTINATION <dir>]        where the host's install puts the scanner,
#                                          e.g. ${CMAKE_INSTALL_LIBEXECDIR}/myhost
#       [HOST_INSTALL_DESTINATION <dir>]   where it puts the host's executable
#                                          (default ${CMAKE_INSTALL_BINDIR})
#       [COMPONENT <component>])           the install component of the scanner
#
# In the build tree the scanner is linked beside the host's executable, where the module
# looks first after any installed path. With INSTALL_DESTINATION the scanner is installed
# there, and the module is told its path relative to the host's installed executable, so
# the installed host finds its own scanner wherever the prefix is (and never the build
# tree's). Relative destinations are taken under the install prefix.
function(zorva_add_scanner_to host)
    cmake_parse_arguments(ARG "" "INSTALL_DESTINATION;HOST_INSTALL_DESTINATION;COMPONENT" "" ${ARGN})

    if(ARG_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "zorva_add_scanner_to: unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
    endif()

    add_dependencies(${host} zorva-plugin-scanner)
    add_custom_command(TARGET ${host} POST_BUILD
        COMMAND "${CMAKE_COMMAND}" -E create_symlink "$<TARGET_FILE:zorva-plugin-scanner>"
                "$<TARGET_FILE_DIR:${host}>/zorva-plugin-scanner"
        VERBATIM)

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

    install(TARGETS zorva-plugin-scanner RUNTIME DESTINATION "${ARG_INSTALL_DESTINATION}" ${component})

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
