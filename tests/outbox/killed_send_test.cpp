// Sends survive a process that dies in the middle: a claimed send comes back with recover, and a
// put killed part-way leaves the whole send or none of it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cache/test_cache.hpp"
#include "outbox/sends.hpp"

namespace velmo::outbox {
namespace {

constexpr std::size_t kFiles = 50;

// 50 files of 64 MiB in total, each content distinct by round and position.
NewSend large_send(const std::string& op_id, int round) {
  NewSend send{op_id, "new", Json{{"round", round}}, {}};
  const std::size_t each = kMaxSendContentBytes / kFiles;
  for (std::size_t i = 0; i < kFiles; ++i) {
    const std::size_t size = i + 1 < kFiles ? each : kMaxSendContentBytes - each * (kFiles - 1);
    std::string content(size, static_cast<char>('A' + (round + i) % 26));
    const std::string mark = "r" + std::to_string(round) + "f" + std::to_string(i) + ":";
    content.replace(0, mark.size(), mark);
    send.files.push_back({"file-" + std::to_string(i) + ".bin", "application/octet-stream", std::move(content)});
  }
  return send;
}

// Runs `child` in a forked process that reports readiness through a pipe, waits for it (and for
// `delay` more), then kills it. Answers the child's exit status, if it exited before the kill.
template <class Child>
std::optional<int> run_and_kill(Child child, std::chrono::nanoseconds delay) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    close(ready[0]);
    _exit(child(ready[1]));
  }
  close(ready[1]);
  char go = 0;
  const bool started = read(ready[0], &go, 1) == 1;
  close(ready[0]);
  if (started) std::this_thread::sleep_for(delay);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

bool signal_ready(int fd) {
  const char go = 1;
  return write(fd, &go, 1) == 1;
}

// Opens the account once here, so that its key lives in this process's key store and the children
// inherit it; closes it again so that only the child uses the file.
void make_account(test::CacheEnvironment& env) {
  ASSERT_TRUE(env.open("a1").ok());
  close_account_cache(env.caches, "a1");
}

// Opens the account after a child died; the file must open as it is, not be rebuilt.
void reopen_account(test::CacheEnvironment& env) {
  auto opened = env.open("a1");
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  ASSERT_TRUE(opened.value()["rebuilt"].is_null());
}

TEST(KilledSend, AClaimedSendComesBackQueuedWithAllItsFiles) {
  test::CacheEnvironment env;
  make_account(env);
  const std::vector<SendFile> files = {{"a.txt", "text/plain", "YQ=="},
                                       {"b.bin", "application/zip", std::string(300000, 'z')}};
  const auto exit = run_and_kill(
      [&](int ready) {
        cache::Caches caches;
        caches.folder = env.caches.folder;
        if (!cache::cache_open(caches, env.keys, "a1").ok()) return 2;
        if (!outbox_send_put(caches, "a1", NewSend{"s1", "reply", Json::object(), files}).ok()) return 3;
        auto claimed = outbox_send_claim(caches, "a1", "s1");
        if (!claimed.ok() || claimed.value().is_null()) return 4;
        if (!signal_ready(ready)) return 5;
        pause();  // "sending" when the process dies
        return 0;
      },
      std::chrono::milliseconds(0));
  ASSERT_FALSE(exit.has_value()) << "the child stopped early with " << *exit;

  reopen_account(env);
  auto list = outbox_send_list(env.caches, "a1");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list.value().size(), 1u);
  EXPECT_EQ(list.value()[0]["state"], "sending");
  EXPECT_EQ(outbox_send_recover(env.caches, "a1").value(), 1);
  auto claimed = outbox_send_claim(env.caches, "a1", "s1");
  ASSERT_TRUE(claimed.ok());
  ASSERT_FALSE(claimed.value().is_null());
  EXPECT_EQ(claimed.value()["kind"], "reply");
  ASSERT_EQ(claimed.value()["files"].size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(claimed.value()["files"][i]["filename"], files[i].filename);
    EXPECT_EQ(claimed.value()["files"][i]["type"], files[i].type);
    EXPECT_EQ(claimed.value()["files"][i]["content"], files[i].content);
  }
}

// Whether the send of `round` is absent (false) or whole (true); a partial one fails the test.
bool stored_whole(test::CacheEnvironment& env, int round) {
  const std::string op_id = "round-" + std::to_string(round);
  auto claimed = outbox_send_claim(env.caches, "a1", op_id);
  EXPECT_TRUE(claimed.ok()) << claimed.error().message;
  if (!claimed.ok() || claimed.value().is_null()) return false;
  const NewSend expected = large_send(op_id, round);
  EXPECT_EQ(claimed.value()["fileCount"], kFiles);
  EXPECT_EQ(claimed.value()["files"].size(), kFiles);
  for (std::size_t i = 0; i < kFiles && i < claimed.value()["files"].size(); ++i)
    EXPECT_TRUE(claimed.value()["files"][i]["content"] == expected.files[i].content) << "file " << i;
  return true;
}

TEST(KilledSend, APutKilledPartWayLeavesTheWholeSendOrNone) {
  test::CacheEnvironment env;
  ASSERT_TRUE(env.open("timing").ok());
  const NewSend timing_send = large_send("timing", 0);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(outbox_send_put(env.caches, "timing", timing_send).ok());
  const auto put_time = std::chrono::steady_clock::now() - started;
  close_account_cache(env.caches, "timing");
  make_account(env);

  int killed_before_commit = 0;
  const double fractions[] = {0.0, 0.2, 0.4, 0.6, 0.8, 1.0, 3.0};
  for (int round = 1; round <= static_cast<int>(std::size(fractions)); ++round) {
    SCOPED_TRACE(round);
    const NewSend send = large_send("round-" + std::to_string(round), round);
    const auto exit = run_and_kill(
        [&](int ready) {
          cache::Caches caches;
          caches.folder = env.caches.folder;
          if (!cache::cache_open(caches, env.keys, "a1").ok()) return 2;
          if (!signal_ready(ready)) return 3;
          return outbox_send_put(caches, "a1", send).ok() ? 0 : 4;
        },
        std::chrono::duration_cast<std::chrono::nanoseconds>(put_time * fractions[round - 1]));
    if (exit) {
      ASSERT_EQ(*exit, 0);
    }

    reopen_account(env);
    const bool whole = stored_whole(env, round);
    EXPECT_TRUE(whole || !exit) << "a put that answered success left no send";
    if (!whole) ++killed_before_commit;
    close_account_cache(env.caches, "a1");
  }
  EXPECT_GT(killed_before_commit, 0);
}

}  // namespace
}  // namespace velmo::outbox
