// The store's schema, one version number for both engines (docs/guide.md
// "Records into a database" shows it whole):
//   version 1: vek_schema, terminals, collections, records, deletes and the
//              view collected_records;
//   version 2: queue_ports, the terminals that collectors share.
// A store at an older version is upgraded step by step in one exclusive
// transaction; a newer one is refused.
#pragma once
#include <string>

#include "connection.h"

namespace vek::store {

inline constexpr int kSchemaVersion = 2;

// The statements that take a store from version `from` to from + 1 (from 0:
// an empty database).
std::string Schema_Step(Engine engine, int from);

}  // namespace vek::store
