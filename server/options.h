#pragma once
// The service's options: the command line, the environment variables behind it and the --help
// text, and the checked settings start-up builds the rooms from.

#include "server/api/routes.h"
#include "server/http/http_server.h"

#include <cstdint>
#include <string>
#include <vector>

// The options as given, text for text; the command line wins over the environment.
struct Options {
    std::string host = "127.0.0.1";
    std::string port = "8080";
    std::string db = "leaderboard.db";
    std::string submit_rate = "10/60";
    std::string read_rate = "120/30";
    std::vector<std::string> trusted_proxies;
    std::string max_connections = "16384";
    std::string max_per_client = "64";
    std::string threads;  // empty for one per CPU this process may run on
    std::string ipv6_prefix = "64";
    bool metrics_public = false;
    bool refuse_look_alikes = false;
    std::string replays = "accept";
    std::string verify_threads;      // empty for half the CPUs this process may run on
    std::vector<std::string> admin;  // the words after "admin", when it is the command
    bool is_admin = false;
};

// Called by main first: the environment, then the command line over it, where both "--port 80"
// and "--port=80" are taken. --help writes its text
// (the admin commands' after "admin") and exits; an unknown option or one without its value ends
// the program through fail_and_exit.
Options parse_options(int argc, char** argv);

// What the service is started with, every value checked.
struct ServiceSettings {
    std::string host;
    std::uint16_t port = 0;
    std::string db;
    RouteSettings routes;
    ConnectionCaps caps;
    unsigned threads = 1;
};

// Called by main before start-up: the settings of `options`, ending the program through
// fail_and_exit at the first value that is not valid.
ServiceSettings service_settings(const Options& options);

// Called by the options, and by start-up when the service cannot start or go on: logs
// "vantriq-leaderboard: message" and exits with a failure status.
[[noreturn]] void fail_and_exit(const std::string& message);
