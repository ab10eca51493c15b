#include "leaderboard/trigger.h"

bool check_and_submit_score_if_needed() { return false; }
