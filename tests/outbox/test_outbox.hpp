#pragma once

#include <gtest/gtest.h>

#include <string>

#include "cache/account_cache.hpp"
#include "cache/connection.hpp"
#include "cache/test_cache.hpp"

namespace velmo::test {

// Runs raw SQL on the account's connection, for setting up rows that no command writes.
inline void execute_sql(CacheEnvironment& env, const std::string& sql, const std::string& account = "a1") {
  auto done = cache::run_on_account_cache(env.caches, account, [&](cache::Connection& connection) -> Result<Json> {
    VELMO_TRY(connection.execute(sql));
    return Json(nullptr);
  });
  ASSERT_TRUE(done.ok()) << done.error().message;
}

}  // namespace velmo::test
