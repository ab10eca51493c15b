#include "screens/nickname_dialog.h"

void handle_nickname_input(const InputEvent&) {}
void show_nickname_input() {}
