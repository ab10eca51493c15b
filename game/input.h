#pragma once
// The input vocabulary is the screens' (screens/input.h), below the game that translates SDL's
// events into it; this name stays for the rules until they own their steering.
#include "screens/input.h"
