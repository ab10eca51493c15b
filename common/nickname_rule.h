#pragma once
// common/ holds what the game and the service share: rules both must apply alike, free of SDL
// and Boost, so that neither side includes the other's headers. The nickname rule (this file)
// and the characters it lets in (nickname_characters.h), what a nickname looks like
// (nickname_skeleton.h), and the one UTF-8 decoder (utf8.h).
// Anything the dialog and the service must agree on belongs here; nothing that draws or serves.
//
// Which nicknames the service takes, and so which the game's nickname dialog lets a player
// make: the dialog asks this rule as the player types and on Enter, so that it never keeps a
// nickname that every submission would be refused for. A row already in the database is held to
// the looser rule that the service kept before, so that no earlier player is dropped.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The most characters (code points) a nickname holds, spaces at its ends counted while typing.
inline constexpr std::size_t MAX_NICKNAME_CODE_POINTS = 15;

// Called by the submit handler, and by the dialog on Enter for its trimmed text: why the nickname
// is refused, or nothing. A nickname is valid UTF-8, 1 to 15 code points, not blank, printable
// throughout (by Unicode general category, the ordinary space the one separator let in) and
// without a space at either end. Nor may it show nothing (every character a space, a
// default-ignorable or a blank filler such as U+3164), or bury a character under more than 4
// combining marks: neither tells a reader who played.
std::optional<std::string> nickname_problem(std::string_view nickname);

// Called by the dialog for the text it holds with each character typed, before its ends are
// trimmed: why no nickname can begin so (broken UTF-8, too long, a character that is not
// printable, a character buried under marks), or nothing. What this lets through may still be
// refused whole by nickname_problem once trimmed.
std::optional<std::string> typed_nickname_problem(std::string_view typed);

// The nickname that a typed text gives: the text without the spaces at its ends. Called by the
// dialog on Enter.
std::string_view trimmed_nickname(std::string_view typed);

// Called by the store for each row it loads: valid UTF-8 of 1 to 15 code points without
// control characters.
std::optional<std::string> stored_nickname_problem(std::string_view nickname);
