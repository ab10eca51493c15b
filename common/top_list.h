#pragma once
// The length of the board's top list: the rows the game shows and asks for, the rows the
// service's threshold is taken from, and what the board's page and `admin list` show by default.

#include <cstddef>

inline constexpr std::size_t TOP_LIST_SIZE = 30;
