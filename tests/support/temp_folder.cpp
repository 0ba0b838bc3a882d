/*
 * Gives tests a disposable folder, whole-file reads and writes, and direct SQL access to the
 * store's database file. The folder path is the root from which the fixture derives the database
 * path. Scalar and ExecSql each open a short-lived SQLite connection on that path instead of using
 * the fixture's store object. Neither passes the create flag, so the database must already exist.
 */
#include "tests/support/temp_folder.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace apotrax::testing {

TTempFolder::TTempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "apotrax-test-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
  // File() appends names without a separator, so it relies on this slash.
  path_ = std::string(buffer.data()) + "/";
}

TTempFolder::~TTempFolder() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::path p(path);
  // A bare name such as "a.txt" has no parent to create.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << content;
}

std::string StoreTest::Scalar(const std::string& sql) {
  // A separate connection sees exactly what was committed.
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(DatabasePath().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, and it still has to be closed.
    sqlite3_close_v2(raw);
    throw std::runtime_error("cannot open database for reading");
  }
  sqlite3_stmt* stmt = nullptr;
  std::string result;
  if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    // The message belongs to the connection, so it is copied before closing.
    std::string message = sqlite3_errmsg(raw);
    sqlite3_close_v2(raw);
    throw std::runtime_error(message);
  }
  int rc = sqlite3_step(stmt);
  // No row and a NULL value both yield an empty string.
  if (rc == SQLITE_ROW && sqlite3_column_text(stmt, 0))
    result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  sqlite3_close_v2(raw);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw std::runtime_error("scalar query failed");
  return result;
}

void StoreTest::ExecSql(const std::string& sql) {
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(DatabasePath().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(raw);
    throw std::runtime_error("cannot open database");
  }
  char* error = nullptr;
  const int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &error);
  const std::string text = error ? error : "";
  sqlite3_free(error);
  sqlite3_close_v2(raw);
  if (rc != SQLITE_OK) throw std::runtime_error(text + " in " + sql);
}

}  // namespace apotrax::testing
