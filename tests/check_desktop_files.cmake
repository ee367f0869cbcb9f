cmake_policy(VERSION 3.25)
# Installs into a staging folder and runs both validators on what landed.
# Any output besides success counts as a failure: warnings included.
file(REMOVE_RECURSE "${STAGE}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${STAGE}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install failed")
endif()

set(id net.quennet.Vorlane)
foreach(f bin/vorlane share/applications/${id}.desktop share/metainfo/${id}.metainfo.xml share/mime/packages/${id}.xml
          share/icons/hicolor/16x16/apps/${id}.png share/icons/hicolor/256x256/apps/${id}.png
          share/icons/hicolor/scalable/apps/${id}.svg)
    if(NOT EXISTS "${STAGE}/${f}")
        message(FATAL_ERROR "not installed: ${f}")
    endif()
endforeach()

# Every icon folder is one the theme lists, or the desktop never looks in it.
file(STRINGS "${HICOLOR_INDEX}" directories REGEX "^Directories=")
string(REPLACE "Directories=" "" directories "${directories}")
string(REPLACE "," ";" directories "${directories}")
file(GLOB icons RELATIVE "${STAGE}/share/icons/hicolor" "${STAGE}/share/icons/hicolor/*/apps/*")
foreach(icon ${icons})
    get_filename_component(folder "${icon}" DIRECTORY)
    if(NOT folder IN_LIST directories)
        message(FATAL_ERROR "${folder} is not a folder the hicolor theme lists")
    endif()
endforeach()

execute_process(COMMAND "${DESKTOP_VALIDATE}" "${STAGE}/share/applications/${id}.desktop"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
    message(FATAL_ERROR "desktop-file-validate: ${out}")
endif()

execute_process(COMMAND "${APPSTREAMCLI}" validate --no-net "${STAGE}/share/metainfo/${id}.metainfo.xml"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(REGEX MATCH "(^|\n)[WEI]:" problem "${out}")
if(NOT rc EQUAL 0 OR problem)
    message(FATAL_ERROR "appstreamcli validate: ${out}")
endif()
message(STATUS "desktop files valid")
