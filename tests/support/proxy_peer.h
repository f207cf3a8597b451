// tests/scripts/fault_proxy.py as a test peer: an HTTP relay on a free
// 127.0.0.1 port in front of one origin port, which logs each request and
// answer and holds the requests of one method while told to.
//
//   FaultProxyPeer proxy;
//   auto port = proxy.start(apache.port());     // point the client at *port
//   proxy.hold("PUT");  ...  proxy.release();
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "support/child_process.h"
#include "support/temp_env.h"

namespace vellora::test {

class FaultProxyPeer {
 public:
  std::expected<std::uint16_t, std::string> start(std::uint16_t upstream_port);
  void stop() { process_.stop(); }

  // Requests of `method` (whose path holds `within`, when given) wait
  // before reaching the origin until release().
  void hold(const std::string& method, const std::string& within = {});
  void release();
  // Requests of `method` whose path holds `text` are answered `status` by
  // the proxy itself, never reaching the origin; each call adds a rule.
  void refuse(const std::string& method, const std::string& text, int status);

  // Every line so far: "REQ <method> <path>", "HELD <method> <path>",
  // "RES <status> <method> <path>", "REFUSED <status> <method> <path>",
  // "GONE <method> <path>" (a request whose answer never came: its client or
  // the origin went away).
  std::string log() const;
  // How many lines so far start with `prefix`.
  std::size_t count(const std::string& prefix) const;
  // How many requests passed on have not had their answer yet.
  std::optional<int> in_flight() const;

 private:
  TempDir dir_;
  ChildProcess process_;
};

}  // namespace vellora::test
