#pragma once
// A real PostgreSQL cluster for one test: made with initdb (or, for a standby, pg_basebackup) in
// a temporary folder, listening only on a Unix socket in that folder (no TCP port), stopped with
// "pg_ctl stop -m fast" and removed when it goes. PostgreSQL refuses to run as root, so as root
// the folder is given to Debian's postgres user and its programs run as that user.

#include <filesystem>
#include <string>
#include <vector>

class PgCluster {
public:
    PgCluster();
    // A streaming standby of `primary`, made with "pg_basebackup -R" in a folder of its own and
    // started there; it gives the primary `name` as its application_name, the name that
    // synchronous_standby_names lists.
    struct StandbyOf {
        const PgCluster& primary;
        std::string name;
    };
    explicit PgCluster(const StandbyOf& standby);
    ~PgCluster();
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // A URI of the kind an operator writes, with the socket folder as host=.
    std::string uri(const std::string& dbname) const;
    // A new empty database on the cluster, named after the count of those made before.
    std::string create_database();

    // `settings` ("name=value") are given to the server on its command line, over its files.
    void start(const std::vector<std::string>& settings = {});
    // Stops at once, as a crash would: no checkpoint, recovery from the log at the next start.
    void stop_immediately();
    // "pg_ctl restart -m immediate".
    void restart_immediately();
    // "pg_ctl restart -m fast", as an operator restarts it.
    void restart_fast();
    // "pg_ctl promote": a standby becomes a primary on a new timeline.
    void promote();

    // Runs `sql` on `dbname` and returns the first column of the first row, or "" without one;
    // fails the test on an error.
    std::string query(const std::string& dbname, const std::string& sql) const;

    const std::filesystem::path& folder() const { return folder_; }

private:
    void make_folder();
    void pg_ctl(const std::string& action, const std::string& mode, const std::vector<std::string>& settings = {});

    std::filesystem::path folder_;
    int databases_ = 0;
    bool running_ = false;
};
