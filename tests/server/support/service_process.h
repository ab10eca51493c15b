#pragma once
// The leaderboard service as a child process of a test: started on a free loopback port, ready
// once it has written its "listening on" line, with everything it writes to stderr kept.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ServiceProcess {
public:
    // Starts the binary with `args` (nothing added) and `env` added to this process's
    // environment, and waits for its "listening on" line; fails the test if it exits first.
    ServiceProcess(std::vector<std::string> args, std::vector<std::string> env = {});
    // Kills the service if it still runs.
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // The usual start for a test: loopback, port 0, the given database, then `more`.
    static std::vector<std::string> loopback_args(const std::filesystem::path& db,
                                                  const std::vector<std::string>& more = {});

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // Sends `signal` and returns the exit status, or -1 when the service died of a signal.
    int stop(int signal);
    // Waits until stderr holds `text` or the service has closed it; true when it holds it.
    bool wait_for_log(const std::string& text);
    std::string log();

private:
    void read_stderr(int fd);

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::string log_;
    bool closed_ = false;
};

// Runs the binary to its end with `args` and returns its exit status and what it wrote to `fd`
// (1 for stdout, 2 for stderr).
std::pair<int, std::string> run_to_end(const std::vector<std::string>& args, int fd = 1);

struct CommandResult {
    int status = -1;
    std::string out;  // standard output and standard error, as they came
};
// Runs `argv` (argv[0] a path; "{binary}" stands for the service's binary anywhere in it) to its end.
CommandResult run_command(std::vector<std::string> argv);
// Runs the service's admin command on the database `db` (a path or a URI) with `words` after it.
CommandResult run_admin(const std::string& db, const std::vector<std::string>& words);

// How many times `part` stands in `text`: for a service's log or a command's output.
std::size_t count_of(const std::string& text, const std::string& part);
