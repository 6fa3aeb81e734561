#include "tests/support/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

extern "C" char** environ;

namespace testsupport {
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

// Adds the file action that sets up the child's descriptor target from r.
int addRedirect(posix_spawn_file_actions_t* fa, int target, const Redirect& r) {
  const int access = target == 0 ? O_RDONLY : O_WRONLY;
  switch (r.kind) {
    case Redirect::Kind::null:
      return ::posix_spawn_file_actions_addopen(fa, target, "/dev/null", access,
                                                0);
    case Redirect::Kind::descriptor:
      return ::posix_spawn_file_actions_adddup2(fa, r.fd, target);
    case Redirect::Kind::truncate:
      return ::posix_spawn_file_actions_addopen(
          fa, target, r.path.c_str(), access | O_CREAT | O_TRUNC, 0644);
    case Redirect::Kind::append:
      return ::posix_spawn_file_actions_addopen(
          fa, target, r.path.c_str(), access | O_CREAT | O_APPEND, 0644);
  }
  return EINVAL;
}

// Pointers to the strings of words, ending in a null pointer, as exec wants
// them. The words must outlive the result.
std::vector<char*> execVector(const std::vector<std::string>& words) {
  std::vector<char*> v;
  v.reserve(words.size() + 1);
  for (const auto& w : words) {
    v.push_back(const_cast<char*>(w.c_str()));
  }
  v.push_back(nullptr);
  return v;
}

}  // namespace

lib::Result<pid_t> spawnProcess(const std::vector<std::string>& argv,
                                const SpawnOptions& options) {
  if (argv.empty()) {
    return lib::Error{"cannot start a program: empty argument list"};
  }
  const std::string& name = options.program.empty() ? argv[0] : options.program;
  const auto failed = [&](std::string_view step, int err) {
    std::string text = "cannot start " + name + ": ";
    if (!step.empty()) {
      text.append(step).append(": ");
    }
    return lib::Error{text + lib::errnoText(err), err};
  };
  const std::vector<char*> words = execVector(argv);
  std::vector<char*> envp;
  if (options.env) {
    envp = execVector(*options.env);
  }
  FileActions fa;
  SpawnAttr attr;
  if (!fa.ok() || !attr.ok()) {
    return failed("spawn set-up", ENOMEM);
  }
  int rc = addRedirect(fa.get(), 0, options.in);
  if (rc == 0) {
    rc = addRedirect(fa.get(), 1, options.out);
  }
  if (rc == 0) {
    rc = addRedirect(fa.get(), 2, options.err);
  }
  // Nothing of ours above 2 reaches the child, whatever opened it.
  if (rc == 0) {
    rc = ::posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
  }
  // The default SIGPIPE and SIGTERM and no signal blocked, whatever this
  // process has set.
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
    rc = ::posix_spawnattr_setflags(
        attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  if (rc != 0) {
    return failed("spawn set-up", rc);
  }
  char* const* env = options.env ? envp.data() : environ;
  pid_t pid = -1;
  // posix_spawn returns the error number and leaves errno alone.
  rc = options.program.empty()
           ? ::posix_spawnp(&pid, words[0], fa.get(), attr.get(), words.data(),
                            env)
           : ::posix_spawn(&pid, options.program.c_str(), fa.get(), attr.get(),
                           words.data(), env);
  if (rc != 0) {
    return failed("", rc);
  }
  return pid;
}

}  // namespace testsupport
