#pragma once

// A stand-in for the HTTP client in meeting tests: answers GETs from a table
// of URL prefixes, at once and on the caller's loop, and records every URL
// it was asked for.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "jitsi.h"
#include "lib/http.h"
#include "lib/loop.h"
#include "lib/result.h"

namespace testsupport {

class FakeHttp {
 public:
  // Answers every URL that starts with prefix; the route added first wins.
  void route(std::string prefix, lib::Result<lib::HttpResponse> answer) {
    std::scoped_lock lock(mu_);
    routes_.emplace_back(std::move(prefix), std::move(answer));
  }
  void route(std::string prefix, long status, std::string body) {
    route(std::move(prefix), lib::HttpResponse{status, std::move(body)});
  }

  // The getter to hand to the code under test. Unrouted URLs fail.
  botcore::httpGet getter() {
    return [this](const std::string& url) { return answer(this, url); };
  }

  // Sessions for a bot's http field: each one a getter().
  botcore::httpSessions sessions() {
    return [this] { return getter(); };
  }

  std::vector<std::string> requests() const {
    std::scoped_lock lock(mu_);
    return requests_;
  }

 private:
  // A coroutine of its own, not the getter's lambda, so that nothing it
  // uses lives in a lambda that may be gone before it is awaited.
  static lib::Async<lib::Result<lib::HttpResponse>> answer(FakeHttp* http,
                                                           std::string url) {
    co_return http->get(url);
  }

  lib::Result<lib::HttpResponse> get(const std::string& url) {
    std::scoped_lock lock(mu_);
    requests_.push_back(url);
    for (const auto& [prefix, answer] : routes_) {
      if (url.starts_with(prefix)) {
        return answer;
      }
    }
    return lib::Error{"GET " + url + ": no route in FakeHttp"};
  }

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, lib::Result<lib::HttpResponse>>>
      routes_;                         // Guarded by mu_.
  std::vector<std::string> requests_;  // Guarded by mu_.
};

// The addresses of the two lookups, without the conference part.
inline std::string idPrefix() {
  return "https://" + std::string(botcore::apiHost) +
         "/conferenceMapper?conference=";
}
inline std::string numbersPrefix() {
  return "https://" + std::string(botcore::apiHost) +
         "/phoneNumberList?conference=";
}

}  // namespace testsupport
