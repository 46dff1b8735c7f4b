// Copies of the transaction store: the lock a running service holds on its
// database, a consistent backup of a database in use, and a restore into a
// data folder no service runs on.
#pragma once

#include <cstdint>
#include <string>

namespace vm30::forecourt {

// An exclusive lock (flock; LockFileEx on Windows) on "<database>.lock", held as long as
// this object lives, with the holder's process id written in the file. The
// kernel drops it when the process ends, however it ends.
class DatabaseLock {
public:
    // Throws std::runtime_error with one line when another process holds
    // it ("... is in use by a running service (pid N)") or the lock file
    // cannot be opened.
    explicit DatabaseLock(const std::string& database);
    ~DatabaseLock();
    DatabaseLock(const DatabaseLock&) = delete;
    DatabaseLock& operator=(const DatabaseLock&) = delete;
    DatabaseLock(DatabaseLock&&) = delete;
    DatabaseLock& operator=(DatabaseLock&&) = delete;

private:
    std::intptr_t lock_;  // the platform's (platform::LockFile)
};

struct BackupSummary {
    std::int64_t transactions = 0;
    int schemaVersion = 0;
};

// Copies `database` (in use by a running service or not) into `file` with
// SQLite's online backup, in one step, so the copy is one consistent
// snapshot while sales go on being written. The copy is a single file
// (no write-ahead log beside it), mode 0600, checked with integrity_check
// before it replaces `file`. Throws std::runtime_error with one line.
BackupSummary BackupDatabase(const std::string& database, const std::string& file);

// Checks that `file` is a sound forecourt database and copies it into
// `database`, holding that database's lock so no service starts on it
// meanwhile. Refuses while a service holds the lock, and when `database`
// exists unless `replace`. Throws std::runtime_error with one line.
BackupSummary RestoreDatabase(const std::string& file, const std::string& database, bool replace);

}  // namespace vm30::forecourt
