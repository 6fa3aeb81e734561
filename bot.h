#pragma once

// The bot object: its client, handlers, settings, payments and the way its
// meetings reach the meeting service.

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "jitsi.h"
#include "keybaseclient/client.h"
#include "keybaseclient/events.h"
#include "lib/log.h"
#include "payments.h"

namespace botcore {

// The bot's settings.
struct botConfig {
  // Whether entries marked as debug output are written to the log.
  bool Debug = false;
};

// Replaces each "%s" of format, in turn, with the next of args. A "%s"
// without a text left becomes "%!s(MISSING)"; texts left over are appended
// as "%!(EXTRA string=TEXT)", one for each.
inline std::string formatDebug(std::string_view format,
                               std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(format.size());
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
      if (next != args.end()) {
        out.append(*next++);
      } else {
        out.append("%!s(MISSING)");
      }
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  for (; next != args.end(); ++next) {
    out.append("%!(EXTRA string=").append(*next).append(")");
  }
  return out;
}

// The one bot of the process. Created by newBot and kept until the process
// ends. After start-up every field is read without a lock by the handler
// threads, except the payments table, which guards itself.
struct bot {
  // A bot on a client that the caller keeps alive.
  explicit bot(keybaseclient::KeybaseClient& client) : k(client) {}
  // A bot that owns its client (newBot uses this). k refers to the client
  // where it lies, which moving the pointer into owned_ does not change.
  explicit bot(std::unique_ptr<keybaseclient::KeybaseClient> client)
      : k(*client), owned_(std::move(client)) {}
  bot(const bot&) = delete;
  bot& operator=(const bot&) = delete;

  // The handle on the Keybase client; knows the bot's own username.
  keybaseclient::KeybaseClient& k;
  // The four event callbacks; empty until registerHandlers fills them.
  keybaseclient::EventHandlers handlers;
  // The listener's settings, left at their defaults.
  keybaseclient::ListenOptions opts;
  // Payments to the bot that wait for completion; guards itself.
  paymentTable payments;
  botConfig config;
  // Opens the connection each meeting sends its lookups through: sessions of
  // meetingHttpClient() unless replaced before the handlers start.
  httpSessions http = defaultHttpSessions();

  // When config.Debug is true, writes one log entry made from format with
  // each "%s" replaced in turn by the next text of args; otherwise does
  // nothing. Thread-safe.
  template <class... Args>
  void debug(std::string_view format, const Args&... args) const {
    if (!config.Debug) {
      return;
    }
    lib::log(formatDebug(format, {std::string_view(args)...}));
  }

 private:
  // The client when the bot owns it; null when the caller keeps it.
  std::unique_ptr<keybaseclient::KeybaseClient> owned_;
};

}  // namespace botcore
