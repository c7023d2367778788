#pragma once
// Test fixture of the database suites: PROGRAMDATA and XDG_DATA_HOME point
// at a fresh scratch folder, and a fresh desktop database factory is
// installed (and removed afterwards, which releases its connections).

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "services/database/database_factory.h"
#include "services/database/local_db.h"
#include "services/database/local_db_schema.h"

namespace corvane::testing {

class LocalDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-db-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    scratch_ = tmpl;
    ::setenv("PROGRAMDATA", scratch_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch_ / "app").c_str(), 1);
    installDesktopDatabaseFactory();
  }
  void TearDown() override {
    installDatabaseFactory(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
  }

  std::filesystem::path dbPath() const { return scratch_ / "Corvane" / "corvane.db"; }

  // A connection of its own to the file, as another process would have.
  std::shared_ptr<Database> separateConnection(int version = 0) {
    std::filesystem::create_directories(dbPath().parent_path());
    SqliteDatabaseFactory factory;
    OpenDatabaseOptions options;
    options.version = version == 0 ? kLocalDbVersion : version;
    options.onCreate = createLocalDbSchema;
    options.onUpgrade = upgradeLocalDbSchema;
    options.singleInstance = false;
    return factory.openDatabase(dbPath().string(), options);
  }

  std::filesystem::path scratch_;
};

}  // namespace corvane::testing
