#pragma once
// Test fixtures: a private temporary base folder per test and a store in it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/text.h"
#include "platform/clock.h"
#include "store/catalogue.h"
#include "store/checkout.h"
#include "store/database.h"
#include "store/indicators.h"
#include "store/records.h"
#include "store/settings.h"
#include "tests/support/store_builders.h"

namespace apotrax::testing {

// A fresh folder under the system temp folder, removed with everything in it
// when the object goes away. Path() ends in "/".
class TTempFolder {
 public:
  TTempFolder();
  ~TTempFolder();
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& relative) const { return path_ + relative; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// Each test gets its own base folder and a store at data/apotrax_pos.sqlite3,
// with the clock pinned to 2026-06-15 10:30:00 local time.
class StoreTest : public ::testing::Test {
 protected:
  static constexpr platform::TLocalTime kPinnedNow{2026, 6, 15, 10, 30, 0};

  StoreTest() : clock_(kPinnedNow) {}
  void SetUp() override { OpenStore(); }
  void OpenStore() { db = std::make_unique<store::TApotraxDB>(DatabasePath()); }
  void CloseStore() { db.reset(); }
  std::string DatabasePath() const { return base.File("data/apotrax_pos.sqlite3"); }
  // Runs a one-row, one-column read and returns its first column as text.
  std::string Scalar(const std::string& sql);
  // Runs SQL through a connection of its own, as another program would; throws on failure.
  void ExecSql(const std::string& sql);

  TTempFolder base;
  platform::TClockPin clock_;
  std::unique_ptr<store::TApotraxDB> db;
};

}  // namespace apotrax::testing
