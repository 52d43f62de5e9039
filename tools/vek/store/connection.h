// One open database behind the store: the few operations the store's
// bookkeeping needs, written once in SQL that both engines take ($1, $2
// parameters; the SQLite side renames them), and the bulk insert of a
// collection's records that each engine does its own fast way.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "field_text.h"

namespace vek::store {

enum class Engine { Sqlite, Postgresql };

using Value = std::optional<std::string>;  // nullopt: NULL
using Row = std::vector<Value>;

class Connection {
public:
    virtual ~Connection() = default;
    virtual Engine Kind() const = 0;
    // One statement; its rows (as text) into *rows when given. False with
    // the engine's reason in *error.
    virtual bool Exec(std::string_view sql, const std::vector<Value>& params, std::vector<Row>* rows,
                      std::string* error) = 0;
    // Several statements without parameters (the schema).
    virtual bool Exec_Script(const std::string& sql, std::string* error) = 0;
    // A transaction; the exclusive one also keeps every other writer of the
    // store out until it ends (made or upgraded schema, settled queue rows).
    virtual bool Begin(bool exclusive, std::string* error) = 0;
    virtual bool Commit(std::string* error) = 0;
    virtual void Rollback() = 0;
    // Whether a transaction is open (SQLite ends one by itself on some
    // errors: a full disk, I/O).
    virtual bool In_Transaction() const = 0;
    // Inserts records (numbered first_number, first_number + 1, ...) into
    // the records table for one collection, inside the open transaction.
    virtual bool Insert_Records(std::int64_t collection, long first_number, const std::vector<Record>& records,
                                std::size_t from, std::string* error) = 0;
};

// sqlite:PATH (or a path): the file, made when missing, in WAL mode.
std::unique_ptr<Connection> Open_Sqlite(const std::string& path, std::string* error);
// A libpq connection string (postgresql://...): libpq's own rules for
// passwords (PGPASSWORD, ~/.pgpass), services and defaults.
std::unique_ptr<Connection> Open_Postgresql(const std::string& conninfo, std::string* error);
// The connection string as it may be shown: every password left out.
std::string Postgresql_Display(const std::string& conninfo);

}  // namespace vek::store
