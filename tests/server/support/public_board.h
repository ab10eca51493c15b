#pragma once
// The fixture of the service as a public board meets it: the real binary on an SQLite file,
// restarted with the options a case needs. Other clients are stood in for by sockets bound to
// 127.0.0.2 and up, or by a trusted proxy's header. Shared by the suites of the http, observe
// and SQLite store rooms.

#include "tests/server/support/http_client.h"
#include "tests/server/support/service_process.h"
#include "tests/support/work_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class PublicBoard : public ::testing::Test {
protected:
    void start(const std::vector<std::string>& more = {}) {
        service_.reset();
        service_ = std::make_unique<ServiceProcess>(ServiceProcess::loopback_args(db(), more));
        ASSERT_NE(service_->port(), 0);
    }
    std::filesystem::path db() const { return dir_.path() / "board.db"; }
    std::uint16_t port() const { return service_->port(); }

    HttpAnswer submit_from(const std::string& source, const std::string& nickname, std::int64_t score,
                           const std::vector<std::string>& headers = {}) {
        return http_from(port(), source, "POST", "/api/scores/submit", submit_body(nickname, score), headers);
    }
    nlohmann::json rank_of(const std::string& nickname) {
        return http_get(port(), "/api/scores/rank?nickname=" + nickname).json()["rank"];
    }
    CommandResult admin(const std::vector<std::string>& words) { return run_admin(db().string(), words); }

    TempWorkDir dir_;
    std::unique_ptr<ServiceProcess> service_;
};
