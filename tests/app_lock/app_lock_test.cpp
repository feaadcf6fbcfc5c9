/*
 * Checks how the saved lock record is parsed and written back, then drives status, configure and
 * unlock over an in-memory backend and a verifier with scripted prompts. The tables for those
 * three calls build a new fixture per case, so no record or queued answer carries over to the
 * next. Each outcome there is flattened to one string and compared, then the prompts are counted.
 * The status and configure tables also compare the stored record with what it was or should have
 * become.
 */
#include "app_lock/app_lock.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#include "app_lock/fake_verifier.hpp"
#include "secrets/fake_backend.hpp"

namespace {

using velmo::SecretString;
using velmo::testing::FakeBackend;
using velmo::testing::FakeVerifier;
namespace app_lock = velmo::app_lock;

// Expected when the verifier is available and the lock reads as off. The 5 minutes come back even
// where a disabled record holds 7 or 120.
constexpr const char* kOff = R"({"method":"windows-hello","enabled":false,"idleMinutes":5})";
constexpr const char* kNoMethod = R"({"method":null,"enabled":false,"idleMinutes":5})";

// Puts success and failure into one comparable string, so a table needs a single expected column.
// A bool result becomes "true" or "false", which keeps a refused unlock apart from one that failed
// with "error: ...".
template <class T>
std::string answer(const velmo::Result<T>& result) {
  return result.ok() ? velmo::to_compact_json(result.value()) : "error: " + result.error().message;
}

struct Fixture {
  // Must stay declared before the store: members are initialized in declaration order, and the
  // constructor's initializer for the store reads this pointer.
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::unique_ptr<velmo::secrets::SecretStore> store;
  FakeVerifier verifier;

  // With ready false the store gets a null backend, but the record still goes into the fixture's
  // own one, so a test can check that it stayed untouched.
  explicit Fixture(const char* record = nullptr, bool ready = true)
      : store(velmo::testing::store_on(ready ? backend : nullptr)) {
    if (record) backend->values["app.lock"] = record;
  }
  std::string record() const {
    auto found = backend->values.find("app.lock");
    // The marker keeps a missing record distinct from an empty one.
    return found == backend->values.end() ? "<none>" : found->second;
  }
};

TEST(AppLockRecord, ReadsTheTwoFormsAndRefusesEverythingElse) {
  struct Case {
    const char* text;
    const char* read_as;  // as written back; nullptr: unreadable
  };
  // An object may hold its keys in any order, while an array is read by position as enabled, idle
  // minutes, verifier. Absent fields take false, 0 and null, but a fourth array element is
  // refused. A repeated known key is refused even with equal values, whereas repeats of or inside
  // an unknown key are ignored. Idle minutes must be an integer that fits 32 unsigned bits:
  // 4294967295 is read, 4294967296 is not.
  const Case cases[] = {
      {R"({"enabled":true,"idleMinutes":15,"verifier":null})", R"({"enabled":true,"idleMinutes":15,"verifier":null})"},
      {" {\"verifier\":\"v\",\"other\":[1],\"enabled\":true}\n", R"({"enabled":true,"idleMinutes":0,"verifier":"v"})"},
      {R"({"enabled":true})", R"({"enabled":true,"idleMinutes":0,"verifier":null})"},
      {"{}", R"({"enabled":false,"idleMinutes":0,"verifier":null})"},
      {R"([true,30,"v"])", R"({"enabled":true,"idleMinutes":30,"verifier":"v"})"},
      {R"([true])", R"({"enabled":true,"idleMinutes":0,"verifier":null})"},
      {"[]", R"({"enabled":false,"idleMinutes":0,"verifier":null})"},
      {R"({"idleMinutes":4294967295})", R"({"enabled":false,"idleMinutes":4294967295,"verifier":null})"},
      {R"([true,30,null,1])", nullptr},
      {R"({"enabled":"true"})", nullptr},
      {R"({"enabled":true,"enabled":false})", nullptr},
      {R"({"idleMinutes":1,"idleMinutes":1})", nullptr},
      {R"({"enabled":true,"note":1,"note":{"a":1,"a":2}})", R"({"enabled":true,"idleMinutes":0,"verifier":null})"},
      {R"({"idleMinutes":-1})", nullptr},
      {R"({"idleMinutes":4294967296})", nullptr},
      {R"({"idleMinutes":5.0})", nullptr},
      {R"({"verifier":1})", nullptr},
      {R"("enabled")", nullptr},
      {"null", nullptr},
      {"5", nullptr},
      {"not json", nullptr},
      {R"({"enabled":true} x)", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto saved = app_lock::parse_saved(c.text);
    if (!c.read_as) {
      EXPECT_FALSE(saved.has_value());
      continue;
    }
    // Stops the test here, since the next line dereferences the optional.
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(app_lock::render_saved(*saved), c.read_as);
  }
}

TEST(AppLockStatus, ReportsTheRecordAsItCanWorkNow) {
  struct Case {
    const char* record;
    bool ready;
    bool available;
    const char* status;
  };
  // An enabled record without a usable verifier is reported as off with no method, yet keeps its
  // 15 minutes. An enabled record with 0 minutes reports 5 instead, and an unreadable record
  // counts as the default.
  const Case cases[] = {
      {nullptr, true, true, kOff},
      {nullptr, true, false, kNoMethod},
      {R"({"enabled":true,"idleMinutes":15,"verifier":null})", true, true,
       R"({"method":"windows-hello","enabled":true,"idleMinutes":15})"},
      {R"({"enabled":true,"idleMinutes":15,"verifier":null})", true, false,
       R"({"method":null,"enabled":false,"idleMinutes":15})"},
      {R"({"enabled":true,"idleMinutes":0})", true, true,
       R"({"method":"windows-hello","enabled":true,"idleMinutes":5})"},
      {R"({"enabled":false,"idleMinutes":7})", true, true, kOff},
      {R"({"enabled":false,"idleMinutes":120})", true, true, kOff},
      {R"({"enabled":"yes","idleMinutes":15})", true, true, kOff},
      {R"({"enabled":true,"idleMinutes":15})", false, true, kOff},  // store not ready: the default
  };
  for (const auto& c : cases) {
    // The null check matters because a std::string can't be built from a null pointer.
    SCOPED_TRACE(std::string(c.record ? c.record : "nothing") + (c.ready ? "" : ", not ready"));
    Fixture setup(c.record, c.ready);
    setup.verifier.is_available = c.available;
    EXPECT_EQ(answer(app_lock::app_lock_status(*setup.store, setup.verifier)), c.status);
    // Asking for the status must not bring up a prompt, whatever the record says.
    EXPECT_EQ(setup.verifier.prompts, 0);
    if (c.record) {
      EXPECT_EQ(setup.record(), c.record);  // reading never rewrites
    }
  }

  // The stored record says on with 15 minutes, so getting the off status shows that a failed read
  // falls back to the default.
  Fixture failing;
  failing.backend->fail_get.insert("app.lock");
  failing.backend->values["app.lock"] = R"({"enabled":true,"idleMinutes":15})";
  EXPECT_EQ(answer(app_lock::app_lock_status(*failing.store, failing.verifier)), kOff);
}

TEST(AppLockConfigure, PromptsOnlyToTurnTheLockOnAndWritesOnlyOnSuccess) {
  // The verifier value "kept" lets the cases tell a record that was carried over from one written
  // afresh with null.
  const char* kOn30 = R"({"enabled":true,"idleMinutes":30,"verifier":"kept"})";
  struct Case {
    const char* name;
    const char* record;
    bool ready;
    bool available;
    bool enabled;
    std::uint32_t idle;
    std::optional<FakeVerifier::Prompt> prompt_answer;  // nothing: no prompt expected
    const char* answer;
    const char* record_after;  // nullptr: as before
  };
  // The idle time is checked even when turning off, and before any prompt. Turning on prompts
  // before the store reports "not-ready", so that case still counts one prompt. Staying on while
  // the verifier is unavailable writes enabled true, although the returned status says false.
  const Case cases[] = {
      {"idle 2 while turning off", nullptr, true, true, false, 2, std::nullopt, "error: invalid idle time", nullptr},
      {"idle 0 while turning on", nullptr, true, true, true, 0, std::nullopt, "error: invalid idle time", nullptr},
      {"turning on, confirmed", nullptr, true, true, true, 15, FakeVerifier::Prompt{true},
       R"({"method":"windows-hello","enabled":true,"idleMinutes":15})",
       R"({"enabled":true,"idleMinutes":15,"verifier":null})"},
      {"turning on, cancelled", nullptr, true, true, true, 15, FakeVerifier::Prompt{false}, "error: cancelled",
       nullptr},
      {"turning on, verifier fails", nullptr, true, true, true, 15, FakeVerifier::Prompt{false, "polkit: no agent"},
       "error: polkit: no agent", nullptr},
      {"turning on, unavailable", nullptr, true, false, true, 15, std::nullopt, "error: unavailable", nullptr},
      {"turning on, store not ready", nullptr, false, true, true, 15, FakeVerifier::Prompt{true}, "error: not-ready",
       nullptr},
      {"staying on keeps the verifier", kOn30, true, true, true, 60, std::nullopt,
       R"({"method":"windows-hello","enabled":true,"idleMinutes":60})",
       R"({"enabled":true,"idleMinutes":60,"verifier":"kept"})"},
      {"staying on while unavailable", kOn30, true, false, true, 1, std::nullopt,
       R"({"method":null,"enabled":false,"idleMinutes":1})", R"({"enabled":true,"idleMinutes":1,"verifier":"kept"})"},
      {"turning off drops the verifier", kOn30, true, true, false, 5, std::nullopt, kOff,
       R"({"enabled":false,"idleMinutes":5,"verifier":null})"},
      {"turning off, store not ready", kOn30, false, true, false, 5, std::nullopt, "error: not-ready", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture setup(c.record, c.ready);
    setup.verifier.is_available = c.available;
    // Queued only where a prompt is expected. An unexpected one would find the queue empty and be
    // answered true, so the prompt count below is what catches it.
    if (c.prompt_answer) setup.verifier.answers.push_back(*c.prompt_answer);
    const std::string before = setup.record();
    EXPECT_EQ(answer(app_lock::app_lock_configure(*setup.store, setup.verifier, c.enabled, c.idle,
                                                  SecretString("ignored passphrase"))),
              c.answer);
    EXPECT_EQ(setup.verifier.prompts, c.prompt_answer ? 1 : 0);
    EXPECT_EQ(setup.record(), c.record_after ? c.record_after : before);
  }

  // No answer is queued, so the prompt confirms by default and the call gets as far as the failing
  // write.
  Fixture unwritable;
  unwritable.backend->fail_set.insert("app.lock");
  EXPECT_EQ(answer(app_lock::app_lock_configure(*unwritable.store, unwritable.verifier, true, 5, std::nullopt)),
            "error: backend cannot write app.lock");
}

TEST(AppLockConfigure, ACancelledTurnOnLeavesTheLockOff) {
  Fixture setup;
  setup.verifier.answers.push_back({false});
  EXPECT_EQ(answer(app_lock::app_lock_configure(*setup.store, setup.verifier, true, 15, std::nullopt)),
            "error: cancelled");
  // Asks the same store again, so a record written despite the cancellation would show up here.
  EXPECT_EQ(answer(app_lock::app_lock_status(*setup.store, setup.verifier)), kOff);
}

TEST(AppLockUnlock, AsksTheVerifierOnlyWhileTheLockIsOnAndCanWork) {
  const char* kOn = R"({"enabled":true,"idleMinutes":5,"verifier":null})";
  struct Case {
    const char* name;
    const char* record;
    bool ready;
    bool available;
    std::optional<FakeVerifier::Prompt> prompt_answer;  // nothing: no prompt expected
    const char* answer;
  };
  // A refusal is a successful result holding false; only a verifier failure is an error. A store
  // that isn't ready lifts the cover without a prompt even though the backend holds an enabled
  // record.
  const Case cases[] = {
      {"lock off", nullptr, true, true, std::nullopt, "true"},
      // No verifier: the cover lifts, or a user whose verifier went away could never reach their mail.
      {"verifier unavailable", kOn, true, false, std::nullopt, "true"},
      {"store not ready", kOn, false, true, std::nullopt, "true"},
      {"confirmed", kOn, true, true, FakeVerifier::Prompt{true}, "true"},
      {"refused", kOn, true, true, FakeVerifier::Prompt{false}, "false"},
      {"verifier fails", kOn, true, true, FakeVerifier::Prompt{false, "polkit: no agent"}, "error: polkit: no agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture setup(c.record, c.ready);
    setup.verifier.is_available = c.available;
    if (c.prompt_answer) setup.verifier.answers.push_back(*c.prompt_answer);
    for (const char* passphrase : {"", "anything"}) {  // the passphrase plays no part
      // The first round uses up the answer queued above. Without a refill the second would get the
      // empty queue's default of true, and the refused and failing cases would break.
      if (c.prompt_answer && setup.verifier.answers.empty()) setup.verifier.answers.push_back(*c.prompt_answer);
      EXPECT_EQ(answer(app_lock::app_lock_unlock(*setup.store, setup.verifier, SecretString(passphrase))), c.answer);
    }
    // Two prompts, one for each passphrase tried.
    EXPECT_EQ(setup.verifier.prompts, c.prompt_answer ? 2 : 0);
  }
}

}  // namespace
