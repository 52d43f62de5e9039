// This vek was built without libpq.
#include "connection.h"

namespace vek::store {

std::unique_ptr<Connection> Open_Postgresql(const std::string&, std::string* error) {
    *error = "this vek was built without PostgreSQL (install libpq-dev and build it again)";
    return nullptr;
}

// Without libpq's parser nothing of the string can be shown safely.
std::string Postgresql_Display(const std::string&) { return "postgresql://..."; }

}  // namespace vek::store
