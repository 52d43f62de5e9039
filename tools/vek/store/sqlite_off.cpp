// This vek was built without SQLite's library.
#include "connection.h"

namespace vek::store {

std::unique_ptr<Connection> Open_Sqlite(const std::string&, std::string* error) {
    *error = "this vek was built without SQLite (install libsqlite3-dev and build it again)";
    return nullptr;
}

}  // namespace vek::store
