#pragma once
// common/ holds what the game and the service share: rules both must apply alike, free of SDL
// and Boost, so that neither side includes the other's headers. The nickname rule (this file)
// and the characters it lets in (nickname_characters.h), what a nickname looks like
// (nickname_skeleton.h), and the one UTF-8 decoder (utf8.h).
// Anything the dialog and the service must agree on belongs here; nothing that draws or serves.
//
// Which nicknames the service takes. A submission's nickname must be one that the game's
// nickname dialog can make; a row already in the database is held to the looser rule that the
// service kept before, so that no earlier player is dropped.

#include <optional>
#include <string>
#include <string_view>

// Called by the submit handler: why the nickname is refused, or nothing. The dialog takes at
// most 15 printable characters (by Unicode general category, the ordinary space the one
// separator let in) and trims spaces at the ends, so a nickname is valid UTF-8, 1 to 15 code
// points, not blank, printable throughout and without a space at either end. Nor may it show
// nothing (every character a space, a default-ignorable or a blank filler such as U+3164), or
// bury a character under more than 4 combining marks: neither tells a reader who played.
std::optional<std::string> nickname_problem(std::string_view nickname);

// Called by the store for each row it loads: valid UTF-8 of 1 to 15 code points without
// control characters.
std::optional<std::string> stored_nickname_problem(std::string_view nickname);
