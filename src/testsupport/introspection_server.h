#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "testsupport/loopback_server.h"

namespace brivel::testsupport {

// An OAuth2 token introspection service on loopback for Dovecot's oauth2 passdb: it answers every
// HTTP request whose "Authorization: Bearer TOKEN" holds `token` with {"active":true,"username":
// USER}, and any other with {"active":false}. One request per connection ("Connection: close").
// Started by the constructor, stopped by the destructor.
class IntrospectionServer {
 public:
  IntrospectionServer(std::string token, std::string user);

  // "http://127.0.0.1:PORT/introspect".
  std::string Url() const;
  // Requests answered so far, and how many of them held the token.
  int Requests() const { return requests_.load(); }
  int Accepted() const { return accepted_.load(); }

 private:
  void Serve(Peer& peer);

  std::string token_, user_;
  std::atomic<int> requests_{0};
  std::atomic<int> accepted_{0};
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace brivel::testsupport
