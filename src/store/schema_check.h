// schema_check.h - whether CertDB holds what the library's schema makes.
//
// A home's database can fall behind the library: made by an older version
// (without the indexes added since), restored from a backup, or changed by
// hand. The check compares the database's own catalogue with the tables
// and indexes the compiled-in schema creates, for the database the data
// source reaches, and changes nothing.
#ifndef QNT_STORE_SCHEMA_CHECK_H
#define QNT_STORE_SCHEMA_CHECK_H

#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace qnt {

// SchemaNames lists the names of the tables and indexes |schema| creates
// ("create table [if not exists] NAME", "create index [if not exists]
// NAME", any case), in the order they appear.
std::vector<std::string> SchemaNames(std::string_view schema);

// SchemaState is what CheckSchema found.
struct SchemaState {
    bool postgres = false;             // the data source reaches PostgreSQL (else SQLite)
    std::vector<std::string> missing;  // schema names the database lacks, in schema order
};

// CheckSchema connects to CertDB, asks which database it reaches and
// compares its tables and indexes (names without regard to case) with
// SchemaText for that database. kStatusDatabase when CertDB cannot be
// reached or its catalogue cannot be read.
Result<SchemaState> CheckSchema();

}  // namespace qnt

#endif  // QNT_STORE_SCHEMA_CHECK_H
