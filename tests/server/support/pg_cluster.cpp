/*
 * Builds and controls a PostgreSQL server by running the server's own programs, and talks to it
 * through libpq. Both constructors make a folder, fill its data directory with initdb or
 * pg_basebackup, and then start the server. Starts, stops, restarts and promotion share pg_ctl(),
 * which also keeps the `running_` flag that the destructor reads. Failures of these programs are
 * reported as test failures, with a log in the message.
 */
#include "tests/server/support/pg_cluster.h"

#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace {

// Debian keeps the server's programs out of PATH, under the folder pg_config names.
std::string server_bin(const std::string& program) { return std::string(VANTRIQ_PG_BINDIR) + "/" + program; }

// Runs a program of the server's to its end, as the postgres user when this is root; its
// output goes to `log`. Returns the exit status.
int run_as_owner(std::vector<std::string> args, const std::filesystem::path& log) {
    // The prefix makes runuser the program that is spawned, which then runs the original command
    // as postgres.
    if (geteuid() == 0) args.insert(args.begin(), {"runuser", "-u", "postgres", "--"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Appending keeps the output of earlier runs, since each pg_ctl call writes to the same log.
    // The file is opened before runuser changes the user.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Must follow the line above: it copies standard output as it is at that moment, so both
    // streams reach the log.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    // A signal can interrupt the wait; repeating it avoids leaving the child unreaped and its
    // status unread.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by a signal has no exit status and gives -1, like one that could not be
    // spawned, so callers need only compare with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct CloseConnection {
    void operator()(PGconn* c) const { PQfinish(c); }
};

}  // namespace

void PgCluster::make_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantriq-pg-XXXXXX").string();
    // mkdtemp() replaces the X's in the string itself, so `pattern` holds the real path
    // afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    if (geteuid() == 0) {
        passwd* owner = getpwnam("postgres");
        // mkdtemp() opens the folder to its creator alone, so without the change of owner the
        // postgres user could not enter it.
        if (!owner || chown(folder_.c_str(), owner->pw_uid, owner->pw_gid) != 0) {
            ADD_FAILURE() << "no postgres user to give " << folder_ << " to";
        }
    }
}

PgCluster::PgCluster() {
    make_folder();
    // Trust authentication lets the tests connect without a password, and --no-sync skips flushing
    // the new files to disk, which saves time.
    int made = run_as_owner({server_bin("initdb"), "-D", (folder_ / "data").string(), "-U", "postgres", "--auth=trust",
                             "--no-sync", "--no-instructions"},
                            folder_ / "initdb.log");
    if (made != 0) {
        ADD_FAILURE() << "initdb failed:\n" << std::ifstream(folder_ / "initdb.log").rdbuf();
        // `running_` is still false here, so the destructor only removes the folder.
        return;
    }
    start();
}

// The standby's own socket folder comes from its command line, as the primary's does, so the
// copied settings name no folder but its own.
PgCluster::PgCluster(const StandbyOf& standby) {
    make_folder();
    // The primary must be running, as the copy is taken over its socket. -R writes the standby's
    // connection settings, with the application_name from -d among them, and -X stream fetches the
    // log written during the copy.
    int made = run_as_owner({server_bin("pg_basebackup"), "-h", standby.primary.folder().string(), "-U", "postgres",
                             "-D", (folder_ / "data").string(), "-R", "-X", "stream", "--checkpoint=fast", "--no-sync",
                             "-d", "application_name=" + standby.name},
                            folder_ / "basebackup.log");
    if (made != 0) {
        ADD_FAILURE() << "pg_basebackup failed:\n" << std::ifstream(folder_ / "basebackup.log").rdbuf();
        return;
    }
    start();
}

PgCluster::~PgCluster() {
    // The server must be down before its files are removed. The error_code overload below keeps a
    // failed removal from throwing out of the destructor.
    if (running_) pg_ctl("stop", "fast");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void PgCluster::pg_ctl(const std::string& action, const std::string& mode, const std::vector<std::string>& settings) {
    // -w makes pg_ctl wait until the action is complete, so a caller can go on to connect after a
    // successful start.
    std::vector<std::string> args{
        server_bin("pg_ctl"), action, "-D", (folder_ / "data").string(), "-w", "-l", (folder_ / "server.log").string()};
    if (!mode.empty()) args.insert(args.end(), {"-m", mode});
    if (action == "start" || action == "restart") {
        // An empty listen_addresses turns TCP off. A setting such as "fsync=off" adds " -c
        // fsync=off" to this string. The restart methods pass no settings, so those of an earlier
        // start() are not repeated.
        std::string options = "-c listen_addresses='' -c unix_socket_directories='" + folder_.string() + "'";
        for (const std::string& setting : settings) options += " -c " + setting;
        args.insert(args.end(), {"-o", options});
    }
    int status = run_as_owner(args, folder_ / "pg_ctl.log");
    if (status != 0) {
        ADD_FAILURE() << "pg_ctl " << action << " failed:\n" << std::ifstream(folder_ / "server.log").rdbuf();
    }
    // Only a stop clears the flag; after a start, restart or promotion the destructor has a server
    // to stop.
    running_ = action != "stop";
}

void PgCluster::start(const std::vector<std::string>& settings) { pg_ctl("start", "", settings); }
void PgCluster::stop_immediately() { pg_ctl("stop", "immediate"); }
void PgCluster::restart_immediately() { pg_ctl("restart", "immediate"); }
void PgCluster::restart_fast() { pg_ctl("restart", "fast"); }
void PgCluster::promote() { pg_ctl("promote", ""); }

std::string PgCluster::uri(const std::string& dbname) const {
    // The host part before the slash is left empty, so libpq takes the socket folder from the host
    // parameter.
    return "postgresql://postgres@/" + dbname + "?host=" + folder_.string();
}

std::string PgCluster::create_database() {
    // The counter goes up before it is used, so the first name is board1 and names do not repeat
    // within one cluster.
    std::string name = "board" + std::to_string(++databases_);
    query("postgres", "CREATE DATABASE " + name);
    return name;
}

std::string PgCluster::query(const std::string& dbname, const std::string& sql) const {
    // Each query has a connection of its own, closed on every return path. PQfinish() is needed
    // after a failed connect too, because libpq still allocates the object.
    std::unique_ptr<PGconn, CloseConnection> connection(PQconnectdb(uri(dbname).c_str()));
    if (PQstatus(connection.get()) != CONNECTION_OK) {
        ADD_FAILURE() << "cannot connect: " << PQerrorMessage(connection.get());
        return "";
    }
    PGresult* result = PQexec(connection.get(), sql.c_str());
    std::string value;
    ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_TUPLES_OK && PQntuples(result) > 0) {
        // The text is copied into `value` because PQclear() frees the result's memory. SQL NULL
        // reads as an empty string, the same as no row.
        value = PQgetvalue(result, 0, 0);
    } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        ADD_FAILURE() << sql << ": " << PQerrorMessage(connection.get());
    }
    PQclear(result);
    return value;
}
