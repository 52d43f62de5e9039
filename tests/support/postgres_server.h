// A real PostgreSQL server for the database tests, from Debian's postgresql
// package: initdb into a temporary folder, run as an unprivileged user (the
// server refuses root, and CI runs as root: then as "nobody"), listening on
// a private socket folder and a free loopback port, stopped by its pid.
// Trust on the socket, SCRAM passwords on TCP (user "vek", password
// kPassword) so that a wrong password can be tried.
#pragma once
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace vek::test {

class PostgresServer {
public:
    static constexpr const char* kPassword = "s3cret-Pa55";

    // False with the reason (no server package is one: *missing set).
    bool Start(std::string* why, bool* missing) {
        *missing = false;
        bin_ = Find_Bin();
        if (bin_.empty()) {
            *missing = true;
            *why = "no PostgreSQL server here (/usr/lib/postgresql/*/bin/initdb; Debian package postgresql)";
            return false;
        }
        char tmpl[] = "/tmp/vek-pg-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) return Fail("mkdtemp", why);
        dir_ = tmpl;
        if (::geteuid() == 0) {
            const passwd* pw = ::getpwnam("nobody");
            if (pw == nullptr) return Fail("no user nobody to run the server as", why);
            uid_ = pw->pw_uid;
            gid_ = pw->pw_gid;
        } else {
            uid_ = ::geteuid();
            gid_ = ::getegid();
        }
        std::filesystem::create_directory(dir_ + "/sock");
        {
            std::ofstream pw(dir_ + "/pw");
            pw << kPassword << "\n";
        }
        for (const char* p : {"", "/sock", "/pw"}) {
            if (::chown((dir_ + p).c_str(), uid_, gid_) != 0) return Fail("chown", why);
        }
        if (Run({bin_ + "/initdb", "-D", dir_ + "/data", "-U", "vek", "--pwfile=" + dir_ + "/pw", "-E", "UTF8",
                 "--locale=C", "--auth-local=trust", "--auth-host=scram-sha-256", "--no-sync"},
                true) != 0) {
            return Fail("initdb failed (see " + dir_ + "/log)", why);
        }
        port_ = Free_Loopback_Port();
        pid_ = Spawn({bin_ + "/postgres", "-D", dir_ + "/data", "-k", dir_ + "/sock", "-p", std::to_string(port_), "-c",
                      "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "max_connections=300", "-c",
                      "shared_buffers=32MB"});
        if (pid_ < 0) return Fail("cannot start postgres", why);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            if (PQping(Url("postgres").c_str()) == PQPING_OK) return true;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return Fail("postgres ended at start (see " + dir_ + "/log)", why);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return Fail("postgres did not answer within 60 s", why);
    }

    void Stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGINT);  // fast shutdown
            int status = 0;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > until) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            pid_ = -1;
        }
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
            dir_.clear();
        }
    }
    ~PostgresServer() { Stop(); }

    int Port() const { return port_; }
    // Over the private socket folder (trust).
    std::string Url(const std::string& db) const {
        return "postgresql:///" + db + "?host=" + dir_ + "/sock&port=" + std::to_string(port_) + "&user=vek";
    }
    // Over loopback TCP (a password needed).
    std::string Tcp_Url(const std::string& db, const std::string& password) const {
        return "postgresql://vek" + (password.empty() ? "" : ":" + password) + "@127.0.0.1:" + std::to_string(port_) +
               "/" + db;
    }

    // A fresh database; false with the server's reason.
    bool Create_Database(const std::string& name, std::string* why) {
        return Sql("postgres", "CREATE DATABASE " + name, nullptr, why);
    }

    // Runs SQL; the first column of each row into *rows.
    bool Sql(const std::string& db, const std::string& sql, std::vector<std::string>* rows, std::string* why) {
        PGconn* c = PQconnectdb(Url(db).c_str());
        if (PQstatus(c) != CONNECTION_OK) {
            *why = PQerrorMessage(c);
            PQfinish(c);
            return false;
        }
        PGresult* r = PQexec(c, sql.c_str());
        const auto st = PQresultStatus(r);
        const bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
        if (!ok) *why = PQerrorMessage(c);
        if (ok && rows != nullptr) {
            for (int i = 0; i < PQntuples(r); ++i) rows->push_back(PQgetisnull(r, i, 0) ? "NULL" : PQgetvalue(r, i, 0));
        }
        PQclear(r);
        PQfinish(c);
        return ok;
    }
    // One value, or "" on failure (the reason in *why when given).
    std::string Value(const std::string& db, const std::string& sql) {
        std::vector<std::string> rows;
        std::string why;
        if (!Sql(db, sql, &rows, &why) || rows.empty()) return "(" + why + ")";
        return rows[0];
    }

private:
    static std::string Find_Bin() {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
            if (std::filesystem::exists(e.path() / "bin" / "initdb") && std::filesystem::exists(e.path() / "bin" / "postgres")) {
                found.push_back((e.path() / "bin").string());
            }
        }
        std::sort(found.begin(), found.end());
        return found.empty() ? "" : found.back();
    }
    bool Fail(const std::string& what, std::string* why) {
        *why = what;
        return false;
    }
    // The child, as the server's user, output into dir/log.
    pid_t Spawn(const std::vector<std::string>& args) {
        const pid_t pid = ::fork();
        if (pid != 0) return pid;
        const int log = ::open((dir_ + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, 0);
        if (::geteuid() == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(126);
        }
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::setenv("LC_ALL", "C", 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int Run(const std::vector<std::string>& args, bool) {
        const pid_t pid = Spawn(args);
        if (pid < 0) return -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string bin_;
    std::string dir_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace vek::test
