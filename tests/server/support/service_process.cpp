/*
 * Runs the service binary and other commands as child processes with their output on a pipe. They
 * all start through spawn_argv, which hands back the pid and the pipe's read end; the caller must
 * drain and close that end and reap the pid. A ServiceProcess drains it on a thread that appends
 * to log_ under lock_ and signals changed_, which the constructor and wait_for_log wait on. The
 * one-shot helpers read to end of file in the calling thread and reap only then, so a child with
 * much output does not block on a full pipe.
 */
#include "tests/server/support/service_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace {

struct Spawned {
    pid_t pid;
    int read_end;
};

// Starts the binary with its stdout or stderr (`fd`) on a pipe; signals unblocked so that the
// service sees SIGTERM whatever the test runner's mask.
Spawned spawn_argv(std::vector<std::string> argv_text, const std::vector<std::string>& env, std::vector<int> fds) {
    int pipe_fds[2];
    // Close-on-exec keeps both ends out of the spawned programs, while the dup2 copies made below
    // lack the flag and stay open. A stray write end in another child would hold off end of file
    // here.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // All strings are in place before a pointer is taken, since growth of env_text could move
    // them.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : fds) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], fd);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The child has its own copies by now. Were this write end left open, read would never report
    // end of file.
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        // posix_spawnp returns the error number, so strerror takes that and not errno.
        throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(spawned));
    }
    return {pid, pipe_fds[0]};
}

Spawned spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int fd) {
    std::vector<std::string> argv_text{VANTRIQ_LEADERBOARD_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    return spawn_argv(std::move(argv_text), env, {fd});
}

// Reaps the child, so it works once per pid. A normal exit with 3 gives 3, a death by SIGKILL
// gives -1.
int exit_status(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ServiceProcess::ServiceProcess(std::vector<std::string> args, std::vector<std::string> env) {
    Spawned child = spawn(args, env, STDERR_FILENO);
    pid_ = child.pid;
    // Started in the body, when lock_, changed_ and log_, which are declared after reader_,
    // already exist.
    reader_ = std::thread([this, fd = child.read_end] { read_stderr(fd); });

    const std::string marker = "listening on ";
    std::unique_lock guard(lock_);
    // A read may end in the middle of a line, so the newline is awaited too: otherwise port 43210
    // could be taken as 432.
    changed_.wait(guard, [&] {
        auto at = log_.find(marker);
        return closed_ || (at != std::string::npos && log_.find('\n', at) != std::string::npos);
    });
    auto at = log_.find(marker);
    if (at == std::string::npos) {
        // This records a failure without throwing, so the object still gets built, with port_ left
        // at 0 for the caller to check.
        ADD_FAILURE() << "the service exited before listening:\n" << log_;
        return;
    }
    std::string address = log_.substr(at + marker.size(), log_.find('\n', at) - at - marker.size());
    std::string port = address.substr(address.rfind(':') + 1);
    std::from_chars(port.data(), port.data() + port.size(), port_);
}

ServiceProcess::~ServiceProcess() {
    if (pid_ > 0) stop(SIGKILL);
    if (reader_.joinable()) reader_.join();
}

std::vector<std::string> ServiceProcess::loopback_args(const std::filesystem::path& db,
                                                       const std::vector<std::string>& more) {
    std::vector<std::string> args{"--host", "127.0.0.1", "--port", "0", "--db", db.string()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

int ServiceProcess::stop(int signal) {
    // pid_ is -1 once the child is reaped, so a second call cannot signal a process that has since
    // been given the same number.
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    int status = exit_status(pid_);
    pid_ = -1;
    // The reader leaves at end of file, so after the join log_ holds the whole output.
    if (reader_.joinable()) reader_.join();
    return status;
}

bool ServiceProcess::wait_for_log(const std::string& text) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return closed_ || log_.find(text) != std::string::npos; });
    // Searched again because closed_ ends the wait as well.
    return log_.find(text) != std::string::npos;
}

std::string ServiceProcess::log() {
    std::lock_guard guard(lock_);
    return log_;
}

void ServiceProcess::read_stderr(int fd) {
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // Locked only after read returns: held across a blocking read, it would shut out log() and
        // the waiters until the child wrote again.
        std::lock_guard guard(lock_);
        if (n <= 0) {
            closed_ = true;
            changed_.notify_all();
            break;
        }
        log_.append(chunk, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    close(fd);
}

std::pair<int, std::string> run_to_end(const std::vector<std::string>& args, int fd) {
    Spawned child = spawn(args, {}, fd);
    std::string out;
    char chunk[4096];
    ssize_t n;
    while ((n = read(child.read_end, chunk, sizeof chunk)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    close(child.read_end);
    return {exit_status(child.pid), out};
}

CommandResult run_command(std::vector<std::string> argv) {
    for (auto& word : argv) {
        // Only a whole word is replaced, not a part of one.
        if (word == "{binary}") word = VANTRIQ_LEADERBOARD_BINARY;
    }
    Spawned child = spawn_argv(std::move(argv), {}, {STDOUT_FILENO, STDERR_FILENO});
    CommandResult result;
    char chunk[4096];
    ssize_t n;
    while ((n = read(child.read_end, chunk, sizeof chunk)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        result.out.append(chunk, static_cast<std::size_t>(n));
    }
    close(child.read_end);
    result.status = exit_status(child.pid);
    return result;
}

CommandResult run_admin(const std::string& db, const std::vector<std::string>& words) {
    std::vector<std::string> argv{"{binary}", "admin", "--db", db};
    argv.insert(argv.end(), words.begin(), words.end());
    return run_command(std::move(argv));
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // Moving on by one character counts overlapping matches: "aa" stands twice in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}
