/*
 * Builds a row's JSON object, whose ordered type keeps members as inserted.
 */
#include "server/api/score_rows.h"

#include "server/api/time_text.h"

nlohmann::ordered_json score_row_json(const ScoreRow& row, bool marked) {
    nlohmann::ordered_json shown{{"nickname", row.nickname},
                                 {"score", row.score},
                                 {"level", row.level},
                                 {"achieved_at", iso8601_utc(row.achieved_us)}};
    // Unmarked boards get no member at all, not a false one.
    if (marked) shown["verified"] = row.verified;
    return shown;
}
