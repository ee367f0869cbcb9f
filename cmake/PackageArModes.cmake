# Run by CPack on each finished .deb: the members of its ar archive take the
# mode 0644, as dpkg-deb writes them, instead of one that follows the umask
# of the build. Each 60-byte member header holds its mode at byte 40 and
# its size at byte 48; the mode is written in place.
find_program(VORLANE_DD dd REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(NOT package MATCHES "\\.deb$")
        continue()
    endif()
    file(SIZE "${package}" total)
    set(at 8)  # after "!<arch>\n"
    while(at LESS total)
        file(READ "${package}" header OFFSET ${at} LIMIT 60)
        string(SUBSTRING "${header}" 48 10 size)
        string(STRIP "${size}" size)
        math(EXPR mode_at "${at} + 40")
        execute_process(
            COMMAND sh -c "printf '100644  ' | \"$0\" of=\"$1\" bs=1 seek=\"$2\" conv=notrunc status=none"
                    ${VORLANE_DD} ${package} ${mode_at}
            RESULT_VARIABLE failed)
        if(failed)
            message(FATAL_ERROR "cannot set the member modes of ${package}")
        endif()
        # Members are padded to an even length.
        math(EXPR at "${at} + 60 + ${size} + (${size} % 2)")
    endwhile()
endforeach()
