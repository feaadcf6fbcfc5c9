/*
 * Asks polkit about one action by running its command-line programs and turning their exit codes
 * into answers. The availability check uses pkaction and the confirmation uses pkcheck; both go
 * through run, which starts the child, drains its standard error and only then reaps it. The
 * confirmation first builds the name of this process that pkcheck takes as its subject. Neither
 * call changes a member.
 */
#include "app_lock/polkit_verifier.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/fd.hpp"
#include "base/syscall.hpp"

extern char** environ;

namespace velmo::app_lock {
namespace {

// pkcheck's documented exit codes.
constexpr int kAuthorized = 0;
constexpr int kNotAuthorized = 1;
constexpr int kChallenge = 2;  // interaction was needed but not allowed
constexpr int kDismissed = 3;
constexpr int kCheckFailed = 127;

constexpr std::size_t kMaxDiagnosticBytes = 4096;

struct Finished {
  std::optional<int> exit_code;  // absent: ended by a signal
  // Set only when exit_code is absent.
  int signal = 0;
  std::string diagnostic;  // the program's standard error, cut at kMaxDiagnosticBytes
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

// Runs `program` with `args` (no shell, no search path), standard input and output on /dev/null,
// no descriptor of ours but its standard error pipe; waits for it.
Result<Finished> run(const std::filesystem::path& program, const std::vector<std::string>& args) {
  int pipe_fds[2];
  // Close-on-exec keeps both ends out of programs other threads start meanwhile; a stray write end
  // there would hold off end of file.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return system_error("cannot make a pipe", errno);
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);

  FileActions files;
  // The child applies these in order: the pipe must become descriptor 2 before everything from 3
  // up is closed.
  posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&files.actions, write_end.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&files.actions, 3);

  std::vector<char*> argv;
  std::string name = program.filename().string();
  argv.push_back(name.data());
  // argv points into name and copies, so neither may change or go away before the spawn.
  std::vector<std::string> copies = args;
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &files.actions, nullptr, argv.data(), environ);
  // While our own write end is open, the read loop below would never see end of file.
  write_end.reset();
  // posix_spawn returns the error number and does not report through errno.
  if (spawned != 0) return system_error("cannot run " + name, spawned);

  Finished finished;
  char buffer[512];
  for (;;) {
    const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // With 4000 bytes held and 512 read, 96 are kept. At the limit the room is 0 but reading goes
    // on, since a full pipe would block the child and the wait with it.
    const std::size_t room = kMaxDiagnosticBytes - finished.diagnostic.size();
    finished.diagnostic.append(buffer, std::min(room, static_cast<std::size_t>(got)));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return system_error("cannot wait for " + name, errno);
  }
  if (WIFEXITED(status)) {
    finished.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    finished.signal = WTERMSIG(status);
  }
  return finished;
}

// "<pid>,<start time>,<uid>": the form that names this process even if its id is later reused.
Result<std::string> this_process() {
  auto stat = read_file("/proc/self/stat");
  if (!stat.ok()) return stat.release_error();
  // Field 22 is the start time; count from the end of the command name (field 2), which may hold
  // spaces, so the first word after it is field 3.
  const auto name_end = stat.value().rfind(')');
  if (name_end == std::string::npos) return Error{"cannot read this process's start time"};
  std::size_t pos = name_end + 1;
  std::string field;
  // After "(a b) S 1" the first pass takes S as field 3, and the twentieth leaves field 22 in
  // `field`. Text that ends early is an error.
  for (int index = 3; index <= 22; ++index) {
    const auto begin = stat.value().find_first_not_of(' ', pos);
    if (begin == std::string::npos) return Error{"cannot read this process's start time"};
    pos = stat.value().find(' ', begin);
    field = stat.value().substr(begin, pos == std::string::npos ? std::string::npos : pos - begin);
  }
  return std::to_string(::getpid()) + "," + field + "," + std::to_string(::getuid());
}

std::string first_line(std::string_view text) {
  const auto end = text.find('\n');
  return std::string(text.substr(0, end));
}

}  // namespace

std::string unlock_action_id(std::string_view app_id) {
  return std::string(app_id) + ".unlock";
}

PolkitVerifier::PolkitVerifier(std::string action_id, PolkitPrograms programs)
    : m_action_id(std::move(action_id)), m_programs(std::move(programs)) {}

bool PolkitVerifier::available() {
  // pkaction's answer says nothing about pkcheck, so that program is tested by itself, before a
  // child is started.
  if (::access(m_programs.pkcheck.c_str(), X_OK) != 0) return false;
  auto finished = run(m_programs.pkaction, {"--action-id", m_action_id});
  // A child ended by a signal has no exit code, which compares unequal to 0.
  return finished.ok() && finished.value().exit_code == 0;
}

Result<bool> PolkitVerifier::verify() {
  const std::string process = VELMO_TRY(this_process());
  const Finished finished = VELMO_TRY(
      run(m_programs.pkcheck, {"--action-id", m_action_id, "--process", process, "--allow-user-interaction"}));
  if (!finished.exit_code) return Error{"the polkit check was stopped by signal " + std::to_string(finished.signal)};
  switch (*finished.exit_code) {
    case kAuthorized:
      return true;
    case kNotAuthorized:
    // An unmet challenge counts as a plain no, like a refusal or a dismissed prompt;
    // app_lock_configure turns that into "cancelled".
    case kChallenge:
    case kDismissed:
      return false;
    case kCheckFailed:
      if (!finished.diagnostic.empty()) return Error{"polkit: " + first_line(finished.diagnostic)};
      return Error{"the polkit check failed"};
    default:
      return Error{"the polkit check ended with code " + std::to_string(*finished.exit_code)};
  }
}

}  // namespace velmo::app_lock
