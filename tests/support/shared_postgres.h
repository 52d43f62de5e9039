// One PostgreSQL server for a whole test program, started by the first test
// that asks and stopped when the program ends. A machine without the
// server package skips those tests with a message, unless
// VEK_REQUIRE_POSTGRESQL is set (CI), where that is a failure.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "support/postgres_server.h"

namespace vek::test {

struct SharedPostgres {
    std::unique_ptr<PostgresServer> server;
    bool tried = false;
    bool missing = false;
    std::string why;
};

inline SharedPostgres& Shared_Postgres_State() {
    static SharedPostgres s;
    return s;
}

class PostgresEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        auto& s = Shared_Postgres_State();
        if (s.server) s.server->Stop();
        s.server.reset();
    }
};

// The server, or null after a skip or failure was recorded (the caller
// returns then: use the macro below).
inline PostgresServer* Shared_Postgres() {
    auto& s = Shared_Postgres_State();
    if (!s.tried) {
        s.tried = true;
        ::testing::AddGlobalTestEnvironment(new PostgresEnvironment);
        s.server = std::make_unique<PostgresServer>();
        if (!s.server->Start(&s.why, &s.missing)) s.server.reset();
    }
    return s.server.get();
}

// Numbers the databases of the whole program: two test files may ask on
// the same line.
inline int Next_Database_Number() {
    static std::atomic<int> count{0};
    return count++;
}

// A fresh database on the shared server for this test, its name in *db.
#define VEK_NEED_POSTGRES(pg, db)                                                                          \
    ::vek::test::PostgresServer* pg = ::vek::test::Shared_Postgres();                                     \
    if (pg == nullptr) {                                                                                   \
        const auto& s_ = ::vek::test::Shared_Postgres_State();                                            \
        if (s_.missing && std::getenv("VEK_REQUIRE_POSTGRESQL") == nullptr) GTEST_SKIP() << s_.why;        \
        FAIL() << "PostgreSQL: " << s_.why;                                                                \
    }                                                                                                      \
    const std::string db = "t" + std::to_string(::getpid()) + "_" + std::to_string(__LINE__) + "_" +      \
                           std::to_string(::vek::test::Next_Database_Number());                            \
    {                                                                                                      \
        std::string why_;                                                                                  \
        ASSERT_TRUE(pg->Create_Database(db, &why_)) << why_;                                               \
    }

}  // namespace vek::test
