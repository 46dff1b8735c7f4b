cmake_minimum_required(VERSION 3.25)
# Fails unless the PE file FILE carries a version resource for VERSION
# (major.minor.patch): the fixed file information with that version, and
# the strings Windows shows in the file's properties, NAME among them.
file(READ ${FILE} hex HEX)

# VS_FIXEDFILEINFO: signature 0xFEEF04BD, structure version 1.0, then the
# file version as two 32-bit little-endian words (major.minor, patch.0).
string(REPLACE "." ";" parts ${VERSION})
list(GET parts 0 major)
list(GET parts 1 minor)
list(GET parts 2 patch)
function(le16 value out)
    math(EXPR low "${value} & 0xFF" OUTPUT_FORMAT HEXADECIMAL)
    math(EXPR high "(${value} >> 8) & 0xFF" OUTPUT_FORMAT HEXADECIMAL)
    foreach(byte low high)
        string(REPLACE "0x" "" ${byte} "${${byte}}")
        string(LENGTH "${${byte}}" length)
        if(length EQUAL 1)
            set(${byte} "0${${byte}}")
        endif()
    endforeach()
    set(${out} "${low}${high}" PARENT_SCOPE)
endfunction()
le16(${major} major_hex)
le16(${minor} minor_hex)
le16(${patch} patch_hex)
set(fixed "bd04effe00000100${minor_hex}${major_hex}0000${patch_hex}")
string(FIND "${hex}" "${fixed}" at)
if(at EQUAL -1)
    message(FATAL_ERROR "${FILE}: no fixed version information for ${VERSION}")
endif()

# The strings are UTF-16LE.
foreach(text "FileVersion" "${VERSION}" "OriginalFilename" "${NAME}" "ProductName")
    string(HEX "${text}" ascii)
    string(REGEX REPLACE "(..)" "\\100" wide "${ascii}")
    string(FIND "${hex}" "${wide}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${FILE}: the version resource lacks \"${text}\"")
    endif()
endforeach()
message(STATUS "${FILE}: version resource ${VERSION}, ${NAME}")
