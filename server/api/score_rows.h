#pragma once
// How one row of the board reads in an answer: the top list's rows, the live feed's and the
// board's page, which renders the same members as HTML, all take them from here.

#include "server/ranking/ranking.h"

#include <nlohmann/json.hpp>

// Called by the top-list handler and the live feed for each row they show: nickname, score,
// level and achieved_at (ISO 8601, UTC), and `verified` where the board takes replays
// (`marked`). The page shows every member it knows of a row, so the mark reaches it without a
// change there.
nlohmann::ordered_json score_row_json(const ScoreRow& row, bool marked);
