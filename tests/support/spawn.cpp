/*
 * Starts a child process with the program, environment and descriptors a caller picks.
 * spawnProcess() has sourceOf() translate each Redirect for lib::spawnsetup, which does the actual
 * start, and puts the program's name into the error if that fails.
 */
#include "tests/support/spawn.h"

#include <fcntl.h>

#include "lib/spawn_setup.h"

namespace testsupport {
namespace {

lib::spawnsetup::StdSource sourceOf(int target, const Redirect& r) {
  using lib::spawnsetup::StdSource;
  // Standard input is opened for reading, the two outputs for writing only.
  const int access = target == 0 ? O_RDONLY : O_WRONLY;
  switch (r.kind) {
    case Redirect::Kind::null:
      return {};
    case Redirect::Kind::descriptor:
      return {.kind = StdSource::Kind::Descriptor, .fd = r.fd};
    case Redirect::Kind::truncate:
      return {.kind = StdSource::Kind::File,
              .path = r.path,
              .flags = access | O_CREAT | O_TRUNC};
    case Redirect::Kind::append:
      return {.kind = StdSource::Kind::File,
              .path = r.path,
              .flags = access | O_CREAT | O_APPEND};
  }
  return {};
}

}  // namespace

lib::Result<pid_t> spawnProcess(const std::vector<std::string>& argv,
                                const SpawnOptions& options) {
  if (argv.empty()) {
    return lib::Error{"cannot start a program: empty argument list"};
  }
  // Serves the error text only; start() below gets options.program even when it is empty.
  const std::string& name = options.program.empty() ? argv[0] : options.program;
  const std::vector<char*> words = lib::spawnsetup::execVector(argv);
  std::vector<char*> envp;
  // Used only when an environment is given. With nullopt, start() gets a null pointer instead, and
  // the child inherits ours.
  if (options.env) {
    envp = lib::spawnsetup::execVector(*options.env);
  }
  const lib::Result<pid_t> pid = lib::spawnsetup::start(
      words.data(), options.program, options.env ? envp.data() : nullptr,
      {sourceOf(0, options.in), sourceOf(1, options.out),
       sourceOf(2, options.err)});
  if (!pid) {
    return lib::spawnsetup::startError(name, pid.error().text,
                                       pid.error().errnum);
  }
  return *pid;
}

}  // namespace testsupport
