// The database lock, and backup and restore with SQLite's online backup.
#include "forecourt/Backup.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "forecourt/Platform.h"
#include "forecourt/Store.h"

namespace vm30::forecourt {

namespace {

namespace fs = std::filesystem;

constexpr int kBusyTimeoutMs = 5000;
constexpr auto kBusyPause = std::chrono::milliseconds(20);
constexpr int kBusyTries = 500;

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

// One SQLite connection, closed however the work ends.
class Connection {
public:
    Connection(const std::string& path, int flags) : path_(path) {
        if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            const std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            db_ = nullptr;
            Fail(path + ": cannot open: " + reason);
        }
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    }
    ~Connection() { sqlite3_close(db_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&&) = delete;
    Connection& operator=(Connection&&) = delete;

    [[nodiscard]] sqlite3* Handle() const { return db_; }
    [[nodiscard]] std::string Error() const { return sqlite3_errmsg(db_); }

    // The first column of the first row, as text ("" for none).
    std::string Text(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
            Fail(path_ + ": " + Error());
        }
        const int rc = sqlite3_step(statement);
        std::string text;
        if (rc == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
            text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
        sqlite3_finalize(statement);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            Fail(path_ + ": " + Error());
        }
        return text;
    }

private:
    std::string path_;
    sqlite3* db_ = nullptr;
};

// A sound forecourt database: SQLite's own check, then the schema.
BackupSummary Check(Connection& db, const std::string& path) {
    std::string verdict;
    try {
        verdict = db.Text("PRAGMA integrity_check");
    } catch (const std::runtime_error&) {
        if ((sqlite3_extended_errcode(db.Handle()) & 0xFF) == SQLITE_CORRUPT) {
            Fail(path + ": the database is damaged: " + db.Error());
        }
        Fail(path + ": not a forecourt database: " + db.Error());
    }
    if (verdict != "ok") {
        // One line: the first problem SQLite names, and how many follow.
        std::vector<std::string> problems;
        std::istringstream lines(verdict);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.rfind("***", 0) != 0) {
                problems.push_back(line);
            }
        }
        Fail(path +
             ": the database is damaged: " + (problems.empty() ? verdict : problems.front()) +
             (problems.size() > 1 ? " (and " + std::to_string(problems.size() - 1) + " more)"
                                  : std::string()));
    }
    BackupSummary summary;
    summary.schemaVersion = std::stoi(db.Text("PRAGMA user_version"));
    if (summary.schemaVersion < 1 || summary.schemaVersion > kSchemaVersion ||
        // A table up to version 3, a view over the sales since.
        db.Text("SELECT count(*) FROM sqlite_master WHERE type IN ('table', 'view') AND name = "
                "'transactions'") != "1") {
        Fail(path + ": not a forecourt database of schema version 1.." +
             std::to_string(kSchemaVersion));
    }
    summary.transactions = std::stoll(db.Text("SELECT count(*) FROM transactions"));
    return summary;
}

// Copies everything in one step: one read transaction on the source, so
// one consistent snapshot. In WAL mode the service's writes go on meanwhile.
void Copy(Connection& from, Connection& to, const std::string& what) {
    sqlite3_backup* backup = sqlite3_backup_init(to.Handle(), "main", from.Handle(), "main");
    if (backup == nullptr) {
        Fail(what + ": " + to.Error());
    }
    int rc = SQLITE_OK;
    for (int tries = 0; tries < kBusyTries; ++tries) {
        rc = sqlite3_backup_step(backup, -1);
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
            break;
        }
        std::this_thread::sleep_for(kBusyPause);
    }
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        Fail(what + ": " + sqlite3_errstr(rc));
    }
    // A single file, with no write-ahead log beside it.
    to.Text("PRAGMA journal_mode=DELETE");
}

// A file of its own beside `target`, for its owner alone.
std::string NewFileBeside(const std::string& target, const char* suffix) {
    const std::string path = target + suffix + std::to_string(platform::ProcessId());
    std::error_code ignored;
    fs::remove(path, ignored);
    platform::CreateEmptyPrivateFile(path);
    return path;
}

void Rename(const std::string& from, const std::string& to) {
    std::error_code error;
    fs::rename(from, to, error);
    if (error) {
        std::error_code ignored;
        fs::remove(from, ignored);
        Fail(to + ": cannot write: " + error.message());
    }
    platform::SyncFolderOf(to);
}

}  // namespace

DatabaseLock::DatabaseLock(const std::string& database)
    : lock_(platform::LockFile(database + ".lock", database)) {}

DatabaseLock::~DatabaseLock() { platform::UnlockFile(lock_); }

BackupSummary BackupDatabase(const std::string& database, const std::string& file) {
    std::error_code error;
    if (!fs::is_regular_file(database, error)) {
        Fail("backup: no database at " + database);
    }
    if (fs::exists(file, error) && fs::equivalent(file, database, error)) {
        Fail("backup: " + file + " is the database itself");
    }
    Connection from(database, SQLITE_OPEN_READONLY);
    const std::string partial = NewFileBeside(file, ".partial-");
    try {
        {
            Connection to(partial, SQLITE_OPEN_READWRITE);
            Copy(from, to, "backup of " + database);
            Check(to, partial);
        }
        platform::SyncFile(partial);
        BackupSummary summary;
        {
            // Closed before the rename: Windows renames no file in use.
            Connection written(partial, SQLITE_OPEN_READONLY);
            summary = Check(written, partial);
        }
        Rename(partial, file);
        return summary;
    } catch (const std::runtime_error& failure) {
        fs::remove(partial, error);
        Fail(std::string("backup: ") + failure.what());
    }
}

BackupSummary RestoreDatabase(const std::string& file, const std::string& database, bool replace) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) {
        Fail("restore: no file " + file);
    }
    BackupSummary summary;
    try {
        Connection from(file, SQLITE_OPEN_READONLY);
        summary = Check(from, file);
        const fs::path folder = fs::absolute(database).parent_path();
        fs::create_directories(folder, error);
        const DatabaseLock lock(database);
        if (fs::exists(database, error) && !replace) {
            Fail(database + " already exists; give --force to replace it");
        }
        const std::string partial = NewFileBeside(database, ".restoring-");
        try {
            {
                Connection to(partial, SQLITE_OPEN_READWRITE);
                Copy(from, to, "copy into " + partial);
                Check(to, partial);
            }
            platform::SyncFile(partial);
            platform::OwnLikeFolder(partial);
            // A log left by the database replaced would be replayed onto
            // the restored one: it goes first.
            fs::remove(database + "-wal", error);
            fs::remove(database + "-shm", error);
            Rename(partial, database);
        } catch (...) {
            fs::remove(partial, error);
            throw;
        }
    } catch (const std::runtime_error& failure) {
        Fail(std::string("restore: ") + failure.what());
    }
    return summary;
}

}  // namespace vm30::forecourt
