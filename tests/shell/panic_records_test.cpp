/*
 * Exercises the JSON file in which crashes are recorded: append_panic_record adds to it and
 * read_panic_records returns what it holds, or no records if the content is unusable. Most tests
 * call these two directly on a temporary folder. The last two let a child process crash with the
 * hook installed, and the parent then reads the file left behind.
 */
#include "shell/panic_records.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/verify.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_dir.hpp"

namespace {

// Gives each test a folder of its own. m_dir refers to the path inside m_temp, so m_temp has to be
// declared first.
class PanicRecordsTest : public ::testing::Test {
 protected:
  void write(const std::string& text) { ASSERT_TRUE(velmo::write_file_atomic(file(), text).ok()); }
  std::filesystem::path file() const { return m_dir / "panics.json"; }
  // Fixes every field but the message, so that records differ only where a test wants them to and
  // can be compared whole.
  static velmo::shell::PanicRecord record(std::string message) {
    return {std::move(message), "src/x.cpp:1:2", "main", 42, "0.1.0", "linux x86_64"};
  }
  velmo::testing::TempDir m_temp;
  const std::filesystem::path& m_dir = m_temp.path();
};

TEST_F(PanicRecordsTest, WritesCompactlyInFieldOrderAndReadsBack) {
  velmo::shell::append_panic_record(m_dir, record("boom"));
  auto text = velmo::read_file(file());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), R"([{"message":"boom","location":"src/x.cpp:1:2","thread":"main","occurredAt":42,)"
                          R"("appVersion":"0.1.0","platform":"linux x86_64"}])");
  EXPECT_EQ(velmo::shell::read_panic_records(file()), std::vector{record("boom")});
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Twelve records, 0 to 11, are appended; 0 and 1 fall out, and the remaining ten stay in order
// from oldest to newest.
TEST_F(PanicRecordsTest, KeepsTheNewestTen) {
  for (int i = 0; i < 12; ++i) velmo::shell::append_panic_record(m_dir, record(std::to_string(i)));
  const auto records = velmo::shell::read_panic_records(file());
  ASSERT_EQ(records.size(), 10u);
  EXPECT_EQ(records.front().message, "2");
  EXPECT_EQ(records.back().message, "11");
}

// One unusable record or any text after the array makes the whole file count as empty. The cases
// cover broken syntax, a missing field, wrong types, a negative or fractional time and a repeated
// field.
TEST_F(PanicRecordsTest, DamagedFilesReadAsNoRecords) {
  const char* bad[] = {
      "",
      "[",
      "{}",
      R"([{"message":"m","location":null,"thread":null,"appVersion":"v","platform":"p"}])",  // no occurredAt
      R"([{"message":"m","occurredAt":-1,"appVersion":"v","platform":"p"}])",
      R"([{"message":"m","occurredAt":1.5,"appVersion":"v","platform":"p"}])",
      R"([{"message":"m","message":"n","occurredAt":1,"appVersion":"v","platform":"p"}])",
      R"([{"message":"m","occurredAt":1,"appVersion":"v","platform":"p","thread":3}])",
      R"([] x)",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    write(text);
    EXPECT_TRUE(velmo::shell::read_panic_records(file()).empty());
  }
  // Still valid: blanks around the array, an unknown field, absent optional fields, and the
  // largest unsigned 64-bit time, 2^64 - 1.
  write(R"( [{"message":"m","occurredAt":18446744073709551615,"appVersion":"v","platform":"p","extra":[1]}] )");
  const auto records = velmo::shell::read_panic_records(file());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].occurred_at, 18446744073709551615ull);
  EXPECT_EQ(records[0].location, std::nullopt);

  // A repeat outside a record's own fields is no fault of the record.
  write(R"([{"message":"m","occurredAt":1,"appVersion":"v","platform":"p","extra":1,"extra":{"k":1,"k":2}}])");
  EXPECT_EQ(velmo::shell::read_panic_records(file()).size(), 1u);
  write(R"([{"message":"m","occurredAt":1,"occurredAt":2,"appVersion":"v","platform":"p"}])");
  EXPECT_TRUE(velmo::shell::read_panic_records(file()).empty());

  // Damage must not stop later recording: the append starts a new list in place of the unreadable
  // content.
  write("garbage");
  velmo::shell::append_panic_record(m_dir, record("new"));
  EXPECT_EQ(velmo::shell::read_panic_records(file()).size(), 1u);
}

// Opening a FIFO without a writer normally blocks, and an endless file has no end to read to, so
// the reader has to give up on both without waiting.
TEST_F(PanicRecordsTest, AFifoOrAnEndlessFileReadsAsNoRecordsAtOnce) {
  ASSERT_TRUE(velmo::testing::make_fifo(m_dir / "fifo"));
  ASSERT_TRUE(velmo::testing::link_to_endless_file(m_dir / "zero"));
  for (const char* name : {"fifo", "zero"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(
        velmo::testing::finishes_in_time([&] { return velmo::shell::read_panic_records(m_dir / name).empty(); }));
  }
}

// Eight records stay below the limit of ten, so none may be dropped for age. An append that
// overwrote another's result would show as a smaller count.
TEST_F(PanicRecordsTest, ConcurrentCrashesKeepTheFileWhole) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { velmo::shell::append_panic_record(m_dir, record("t" + std::to_string(i))); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(velmo::shell::read_panic_records(file()).size(), 8u);
}

TEST(CutToChars, CutsAtCharacterBoundaries) {
  EXPECT_EQ(velmo::shell::cut_to_chars(std::string(2000, 'a'), 1024), std::string(1024, 'a'));
  std::string wide;
  for (int i = 0; i < 1500; ++i) wide += "\xc3\xa9";  // é
  const auto cut = velmo::shell::cut_to_chars(wide, 1024);
  // The limit counts characters, not bytes: each é takes two bytes in UTF-8, so 1024 of them make
  // 2048 bytes.
  EXPECT_EQ(cut.size(), 2048u);
  EXPECT_EQ(velmo::shell::cut_to_chars("short", 1024), "short");
}

// EXPECT_DEATH runs its block in a child process, so the hook and the main-thread mark do not
// affect this one. The file is what crosses over to the parent.
TEST_F(PanicRecordsTest, AFailedCheckLeavesARecordBeforeTheProcessStops) {
  const auto folder = m_dir;
  EXPECT_DEATH(
      {
        velmo::mark_main_thread();
        velmo::shell::install_panic_hook(folder, "0.1.0");
        velmo::fatal("a message from the failed check");
      },
      "a message from the failed check");
  const auto records = velmo::shell::read_panic_records(file());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "a message from the failed check");
  EXPECT_EQ(records[0].thread, "main");
  EXPECT_EQ(records[0].app_version, "0.1.0");
  EXPECT_EQ(records[0].platform, "linux x86_64");
  ASSERT_TRUE(records[0].location.has_value());
  // The location names this test file, so it is the place that called fatal, not the inside of
  // fatal itself.
  EXPECT_NE(records[0].location->find("panic_records_test.cpp:"), std::string::npos);
}

// An exception that leaves a thread's function ends in std::terminate, where the hook still has to
// write its record. The exception's own text may hold private data, so only its type is stored.
// The throwing thread is not the main one, and the record carries no thread name.
TEST_F(PanicRecordsTest, AnUncaughtExceptionIsRecordedByTypeOnly) {
  const auto folder = m_dir;
  EXPECT_DEATH(
      {
        velmo::shell::install_panic_hook(folder, "0.1.0");
        std::thread([] { throw std::runtime_error("token=secret"); }).join();
      },
      "");
  const auto records = velmo::shell::read_panic_records(file());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "uncaught exception of type std::runtime_error");
  EXPECT_EQ(records[0].thread, std::nullopt);
}

}  // namespace
