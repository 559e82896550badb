/*
 * Answers one HTTP request per connection and reports in JSON whether its bearer token is the
 * expected one. The constructor starts a LoopbackServer that calls Serve, which reads the header
 * lines, compares the token and updates the counters; method and path are not looked at.
 */
#include "testsupport/introspection_server.h"

#include <cctype>

namespace brivel::testsupport {

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

IntrospectionServer::IntrospectionServer(std::string token, std::string user)
    : token_(std::move(token)), user_(std::move(user)) {
  server_ = std::make_unique<LoopbackServer>([this](Peer& peer) { Serve(peer); });
}

std::string IntrospectionServer::Url() const {
  return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/introspect";
}

void IntrospectionServer::Serve(Peer& peer) {
  // The request line and header fields, up to the empty line; a GET has no body.
  bool active = false;
  for (int lines = 0; lines < 100; ++lines) {
    std::optional<std::string> line = peer.ReadLine();
    // A connection that ends before the empty line gets no answer and is not counted.
    if (!line) return;
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
    if (line->empty()) break;
    const std::string field = "authorization: bearer ";
    // Field name and scheme match in any case, the token only exactly. If the field is repeated,
    // the last one decides.
    if (Lower(line->substr(0, field.size())) == field) active = line->substr(field.size()) == token_;
  }
  ++requests_;
  if (active) ++accepted_;
  const std::string body = active ? R"({"active":true,"username":")" + user_ + R"("})" : R"({"active":false})";
  peer.Send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body);
}

}  // namespace brivel::testsupport
