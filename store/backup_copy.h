#pragma once
// Whole-database copies for backups and restores, always through SQLite's
// online backup interface: a copy is a committed state of the store, never
// the live file and its WAL copied byte by byte.
#include <string>

#include "base/result.h"
#include "store/database.h"

namespace apotrax::store {

// Copies the committed state of the database file at `database_path` into a
// new file `copy_path` (created 0600; an existing file there is replaced).
// Reads through a read-only connection of its own with a busy timeout, so the
// store's connection keeps serving and needs no lock. Throws TDbError when
// the database cannot be opened or the copy does not complete; `copy_path`
// is then removed.
void SnapshotDatabaseFile(const std::string& database_path, const std::string& copy_path);

// Copies the open store into `copy_path` (0600, written under a temporary
// name, flushed and renamed into place). The caller holds the pharmacy lock.
// Throws TDbError or base::TFailure when the copy cannot be made.
void CopyStoreTo(TApotraxDB& db, const std::string& copy_path);

// Whether the file at `path` is a database this program can take as the
// store: it opens, passes SQLite's quick check, is not of a newer schema
// version, and its schema is exactly the designed one of its version (the
// program's own tables, columns and indexes, made by the same statements; no
// trigger, view or anything else), since a restored store runs whatever its
// schema says. The refusal carries the reason in plain words.
base::TResult<> CheckRestorableDatabase(const std::string& path);

// Replaces the whole content of the open store with the database at
// `source_path` through the backup interface into the store's own
// connection, then brings the schema up to date (an older copy gains the
// newer tables and indexes) and forgets every figure kept from the old
// content. The caller holds the pharmacy lock and has checked the source with
// CheckRestorableDatabase. Throws TDbError or TSchemaTooNewError; when the
// copy step itself fails the store is unchanged, when the schema step fails
// the caller must put its safety copy back.
void ReplaceStoreContent(TApotraxDB& db, const std::string& source_path);

}  // namespace apotrax::store
