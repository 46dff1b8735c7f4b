// A libpq connection for the head office: statements with text parameters,
// rows as text, and every failure a std::runtime_error with one line.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct pg_conn;

namespace vm30::fleet {

using PgValue = std::optional<std::string>;
using PgRow = std::vector<PgValue>;

class PgConnection {
public:
    // Throws when the server cannot be reached or refuses the connection.
    explicit PgConnection(const std::string& conninfo);
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;
    PgConnection(PgConnection&&) = delete;
    PgConnection& operator=(PgConnection&&) = delete;

    void Exec(const std::string& sql);
    std::vector<PgRow> Query(const std::string& sql, const std::vector<PgValue>& params = {});
    // False once the server has gone (the connection must be made anew).
    [[nodiscard]] bool Ok() const;

private:
    pg_conn* conn_ = nullptr;
};

// A PostgreSQL array literal ("{...}") of the values, NULL for nothing.
std::string PgArray(const std::vector<PgValue>& values);

// The head office's schema, migrated forward under an advisory lock so that
// collectors starting together take turns. Returns the version reached.
int MigrateHeadOffice(PgConnection& db);
inline constexpr int kHeadOfficeSchemaVersion = 4;

}  // namespace vm30::fleet
