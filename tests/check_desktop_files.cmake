# Installs into a staging folder and runs both validators on what landed.
# Any output besides success counts as a failure: warnings included.
file(REMOVE_RECURSE "${STAGE}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${STAGE}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install failed")
endif()

set(id net.quennet.Vorlane)
foreach(f bin/vorlane share/applications/${id}.desktop share/metainfo/${id}.metainfo.xml
          share/icons/hicolor/25x25/apps/${id}.png share/icons/hicolor/48x48/apps/${id}.png)
    if(NOT EXISTS "${STAGE}/${f}")
        message(FATAL_ERROR "not installed: ${f}")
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
