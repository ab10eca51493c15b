#pragma once
// What a nickname looks like, as one text: two nicknames with the same skeleton are taken for
// the same by a reader of the board, whatever code points they are made of.

#include <string>
#include <string_view>

// Called by the ban list for each ban and each submission it checks, by the PostgreSQL store
// for the nicknames of each batch and for each ban it writes, by the ranking's look-alike index
// and by the admin command's look-alike groups. Compatibility forms and case are folded and
// invisible characters dropped (NFKC with case folding), each character is replaced by the one
// it is confusable with (Unicode's confusable mapping), and accents of the Latin, Greek and
// Cyrillic kind are dropped, so that "Ann", "ANN", "Ａnn", Cyrillic "Аnn" and "Anń" are one.
// `nickname` is valid UTF-8 (an invalid sequence is taken as U+FFFD).
std::string nickname_skeleton(std::string_view nickname);
