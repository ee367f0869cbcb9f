# Manual pages, bash completion and the Debian documents, installed by
# `cmake --install`, and the .deb that CPack makes from that install.
include(GNUInstallDirs)
find_program(VORLANE_GZIP gzip REQUIRED)

# gzip -9n: the strongest compression, and no name or time stamp inside, so
# the same sources give the same bytes.
function(vorlane_gzip source output)
    add_custom_command(OUTPUT ${output}
        COMMAND sh -c "\"$0\" -9n -c \"$1\" > \"$2\"" ${VORLANE_GZIP} ${source} ${output}
        DEPENDS ${source} VERBATIM)
endfunction()

set(man_pages)
foreach(page vorlane vorlane-scan)
    # The version in the footer comes from the project.
    configure_file(${PROJECT_SOURCE_DIR}/man/${page}.1 ${PROJECT_BINARY_DIR}/man/${page}.1 @ONLY)
    vorlane_gzip(${PROJECT_BINARY_DIR}/man/${page}.1 ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
    list(APPEND man_pages ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
endforeach()
if(NOT VORLANE_BUILD_APP)
    list(REMOVE_ITEM man_pages ${PROJECT_BINARY_DIR}/man/vorlane.1.gz)
endif()
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)
configure_file(${PROJECT_SOURCE_DIR}/resources/debian/changelog ${PROJECT_BINARY_DIR}/changelog.Debian @ONLY)
vorlane_gzip(${PROJECT_BINARY_DIR}/changelog.Debian ${PROJECT_BINARY_DIR}/changelog.Debian.gz)
add_custom_target(vorlane_docs ALL DEPENDS ${man_pages} ${PROJECT_BINARY_DIR}/changelog.Debian.gz)

install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/resources/vorlane-scan.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME vorlane-scan)
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/vorlane)
install(FILES ${PROJECT_SOURCE_DIR}/resources/debian/copyright ${PROJECT_BINARY_DIR}/changelog.Debian.gz
        DESTINATION ${doc_dir})
install(FILES ${PROJECT_SOURCE_DIR}/resources/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME vorlane)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorlane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quennet <vorlane@quennet.net>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The folders and files CPack makes itself follow the umask; their modes
# are set afterwards, so the package is the same under any umask.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackageModes.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackageArModes.cmake)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # vorlane_1.0.0-1_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "scan files for flash device paths before running them")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Vorlane checks files for the form of a flash device path: the text
flash, any one byte, then a colon and a slash, which code that reaches a
handheld's flash memory uses.
.
The Vorlane window scans one chosen file and shows a time-stamped verdict:
flash access detected, safe, or why the file could not be scanned.
vorlane-scan does the same from the command line for scripts and whole
folders, with one line per file and an exit status to act on.")
# Libraries found by dpkg-shlibdeps, the Qt platform plugins the window
# cannot start without, and the font its layout is drawn for.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Sleuth Kit is loaded when first needed, so dpkg-shlibdeps does not see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, fonts-liberation2, libtsk19")
include(CPack)
