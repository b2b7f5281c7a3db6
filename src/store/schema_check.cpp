// schema_check.cpp - comparing CertDB's catalogue with the library's schema.
#include "store/schema_check.h"

#include <sql.h>
#include <sqlext.h>

#include <cctype>
#include <cstring>

#include "store/db.h"
#include "store/home_db.h"

namespace qnt {
namespace {

// The catalogue of each database: every table and index name of the
// schemas the connection works in.
constexpr const char *kSqliteCatalogSql =
    "select name from sqlite_master where type in ('table','index')";
// current_schemas(false) leaves out the implicitly searched system schemas, so only names from the
// connection's own schemas are listed. Union all may list a name twice, which does not matter
// because only presence is checked.
constexpr const char *kPostgresCatalogSql =
    "select tablename from pg_tables where schemaname = any (current_schemas(false)) "
    "union all select indexname from pg_indexes where schemaname = any (current_schemas(false))";

// Longest name read back from the catalogue.
constexpr std::size_t kNameMax = 128;

// Each char goes through unsigned char before std::tolower, because passing a negative char value
// there is undefined behaviour.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Words splits |text| at blanks, parentheses and semicolons.
std::vector<std::string> Words(std::string_view text) {
    // Parentheses count as breaks, so a name is split from its column list: "create table T(a
    // int);" gives create, table, T, a, int.
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)) || c == '(' || c == ')' || c == ';') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

// WithoutComments drops every "--" comment up to its line end.
std::string WithoutComments(std::string_view schema) {
    std::string out;
    bool comment = false;
    for (std::size_t i = 0; i < schema.size(); ++i) {
        // The reset comes before the "--" test, so the newline that ends a comment is kept and the
        // words on either side of it stay apart.
        if (schema[i] == '\n') comment = false;
        if (!comment && schema.compare(i, 2, "--") == 0) comment = true;
        if (!comment) out += schema[i];
    }
    return out;
}

// CatalogNames reads every table and index name the database has, in
// lower case.
Result<std::vector<std::string>> CatalogNames(SQLHDBC dbc, bool postgres) {
    Statement stmt(dbc);
    if (!stmt.Run(postgres ? kPostgresCatalogSql : kSqliteCatalogSql)) return kStatusDatabase;
    std::vector<std::string> names;
    for (;;) {
        switch (stmt.Fetch()) {
            // Names are stored lower-cased, so CheckSchema only has to lower the schema side when
            // it compares.
            case FetchResult::kRow: names.push_back(Lower(stmt.ReadString(1, kNameMax))); continue;
            case FetchResult::kNoRow: return names;
            case FetchResult::kError: return kStatusDatabase;
        }
    }
}

}  // namespace

std::vector<std::string> SchemaNames(std::string_view schema) {
    const std::vector<std::string> words = Words(WithoutComments(schema));
    std::vector<std::string> names;
    // i + 2 < size makes sure "create", the kind and one more word are all there.
    for (std::size_t i = 0; i + 2 < words.size(); ++i) {
        if (Lower(words[i]) != "create") continue;
        const std::string kind = Lower(words[i + 1]);
        if (kind != "table" && kind != "index") continue;
        std::size_t at = i + 2;
        // at + 3 < size requires a word after "exists": "create index if not exists Ix on T" takes
        // Ix, not "if".
        if (at + 3 < words.size() && Lower(words[at]) == "if" && Lower(words[at + 1]) == "not" &&
            Lower(words[at + 2]) == "exists")
            at += 3;
        // The name keeps the case it is written in; it is lowered only when compared.
        if (at < words.size()) names.push_back(words[at]);
    }
    return names;
}

Result<SchemaState> CheckSchema() {
    Connection conn;
    // Any failure to connect becomes kStatusDatabase, whatever Connect reported.
    if (!conn.Connect().ok()) return kStatusDatabase;
    SchemaState state;
    QNT_ASSIGN_OR_RETURN(state.postgres, DbReachesPostgres(conn.dbc()));
    QNT_ASSIGN_OR_RETURN(std::vector<std::string> present,
                         CatalogNames(conn.dbc(), state.postgres));
    // Names are checked in schema order, so |missing| keeps that order; a name listed twice in the
    // catalogue does not change the outcome.
    for (const std::string &name : SchemaNames(SchemaText(state.postgres))) {
        bool found = false;
        for (const std::string &p : present) found = found || p == Lower(name);
        if (!found) state.missing.push_back(name);
    }
    return state;
}

}  // namespace qnt
