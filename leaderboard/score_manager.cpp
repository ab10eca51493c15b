#include "leaderboard/score_manager.h"

ScoreManager& score_manager = *new ScoreManager;

void ScoreManager::initialize() {}
void ScoreManager::refresh_scores() {}
