#pragma once

// Start-up: making the bot, advertising its commands and running it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keybaseclient/client.h"
#include "lib/loop.h"
#include "lib/result.h"

namespace botcore {

struct bot;

// Opens the Keybase client (which asks it for its identity and version) and
// makes the bot around it, with Debug off; the client's command lines run
// through runner. Never fails.
lib::Async<std::unique_ptr<bot>> newBot(
    keybaseclient::CommandRunner runner = keybaseclient::spawnCommand);

// Reads the settings from the environment and args (the whole argument list,
// program name first), registers the handlers, advertises the commands, logs
// "Starting..." and runs the event listener, which does not return. Returns
// the settings error when they cannot be read; success if the listener ever
// returns. May end the process with status 2 on a command-line error or a
// request for help.
// beforeExit: as parseArgs takes it.
lib::Async<lib::Status> run(
    bot& b, const std::vector<std::string>& args,
    std::function<void(std::string_view)> beforeExit = {});

// Advertises the bot's chat commands to the client. The answer is not looked
// at.
lib::Async<void> registerCommands(bot& b);

}  // namespace botcore
