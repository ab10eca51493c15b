/*
 * Names the machine user running the process and logs applied moderation changes.
 */
#include "server/store/moderation.h"

#include "server/observe/log.h"
#include "server/store/log_text.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

std::string current_actor() {
    // Stays when the uid has no passwd entry, giving for example "uid 1001@host".
    std::string user = "uid " + std::to_string(getuid());
    if (const passwd* entry = getpwuid(getuid())) user = entry->pw_name;
    // Through sudo, the person behind it is the one to name.
    if (const char* sudo_user = getenv("SUDO_USER"); sudo_user && getuid() == 0) {
        user = std::string(sudo_user) + " (as " + user + ")";
    }
    char host[256] = "";
    // The last byte is left zero, so even a truncated name ends.
    gethostname(host, sizeof host - 1);
    return user + "@" + host;
}

void log_applied(const ModerationChange& change) {
    log_line("moderation: " + change.action + " " + quoted_for_log(change.nickname) + " by " +
             quoted_for_log(change.by));
}
