#pragma once

#include <unicode/uchar.h>

// The characters the nickname dialog takes: printable by Unicode general category, with the
// ordinary space the one separator let in. Called by the nickname rule, for each character
// typed in the dialog and of each nickname submitted to the service.
inline bool is_nickname_character(UChar32 c) {
    if (c == U' ') return true;
    switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return false;
    default: return true;
    }
}
