#include "screens/leaderboard_screen.h"

void show_leaderboard_screen() {}
