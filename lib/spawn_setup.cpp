/*
 * Starts a child through posix_spawn with a fixed set-up of descriptors and signals, and words the
 * errors of a failed start. start() collects file actions and attributes in two guards that
 * release them on return; once a step fails the later ones are skipped, so a single check reports
 * it. The actions run in the child, in the order they were added. execVector() builds the argument
 * list and startError() the message.
 */
#include "lib/spawn_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include "lib/fd.h"
#include "lib/result.h"

extern "C" char** environ;

namespace lib::spawnsetup {
namespace {

// Pairs posix_spawn_file_actions_init with its destroy.
class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) {
      ::posix_spawn_file_actions_destroy(&fa_);
    }
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_ = false;
};

// Pairs posix_spawnattr_init with its destroy.
class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) {
      ::posix_spawnattr_destroy(&attr_);
    }
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// Adds the file action that sets up the child's descriptor target.
int addSource(posix_spawn_file_actions_t* fa, int target, const StdSource& s) {
  switch (s.kind) {
    case StdSource::Kind::Null:
      return ::posix_spawn_file_actions_addopen(
          fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    case StdSource::Kind::Descriptor:
      // dup2 onto itself would keep close-on-exec: posix_spawn clears it.
      return ::posix_spawn_file_actions_adddup2(fa, s.fd, target);
    case StdSource::Kind::File:
      // The child opens the file, so a path that cannot be opened fails the spawn itself, with an
      // empty error text, not the set-up.
      return ::posix_spawn_file_actions_addopen(fa, target, s.path.c_str(),
                                                s.flags, 0644);
  }
  return EINVAL;
}

}  // namespace

Result<pid_t> start(char* const* argv, const std::string& program,
                    char* const* env, const std::array<StdSource, 3>& std) {
  FileActions fa;
  SpawnAttr attr;
  if (!fa.ok() || !attr.ok()) {
    // The guards keep no error number; ENOMEM is the one POSIX names for both inits.
    return Error{"spawn set-up", ENOMEM};
  }
  int rc = 0;
  for (int target = 0; target < 3 && rc == 0; ++target) {
    rc = addSource(fa.get(), target, std[static_cast<std::size_t>(target)]);
  }
  if (rc == 0) {
    // Added last, since the child's dup2 needs its sources open: descriptor 7 is copied to 1 first
    // and only then closed.
    rc = ::posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
  }
  sigset_t def;
  sigset_t mask;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGTERM);
  sigemptyset(&mask);
  if (rc == 0) {
    rc = ::posix_spawnattr_setsigdefault(attr.get(), &def);
  }
  if (rc == 0) {
    rc = ::posix_spawnattr_setsigmask(attr.get(), &mask);
  }
  if (rc == 0) {
    // Without these flags posix_spawn ignores both signal sets.
    rc = ::posix_spawnattr_setflags(
        attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  if (rc != 0) {
    return Error{"spawn set-up", rc};
  }
  char* const* envp = env != nullptr ? env : environ;
  // posix_spawn returns the error number (also for a program that cannot
  // be executed) and leaves errno alone.
  pid_t pid = -1;
  rc = program.empty()
           ? ::posix_spawnp(&pid, argv[0], fa.get(), attr.get(), argv, envp)
           : ::posix_spawn(&pid, program.c_str(), fa.get(), attr.get(), argv,
                           envp);
  if (rc != 0) {
    return Error{"", rc};
  }
  // The caller must reap this child; nothing here waits for it.
  return pid;
}

std::vector<char*> execVector(const std::vector<std::string>& words) {
  std::vector<char*> v;
  v.reserve(words.size() + 1);
  for (const auto& w : words) {
    // exec takes non-const pointers but does not write through them. Changing or moving a word can
    // leave its pointer dangling.
    v.push_back(const_cast<char*>(w.c_str()));
  }
  v.push_back(nullptr);
  return v;
}

Error startError(const std::string& program, const std::string& step, int err) {
  std::string text = "cannot start " + program + ": ";
  // An empty step, as after a failed posix_spawn, is left out together with its colon.
  if (!step.empty()) {
    text.append(step).append(": ");
  }
  return Error{text + errnoText(err), err};
}

}  // namespace lib::spawnsetup
