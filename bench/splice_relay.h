// The floor for any server that relays a download: GETs forwarded to a peer
// on loopback, each body moved from one socket to the other by the kernel
// (splice through a pipe) without ever entering this process. The drive must
// do more (HTTP through curl, a memory window, a spill file), so the drive's
// GET measured against this shows what the relaying itself costs on the
// machine at hand.
//
// Only what the benchmark sends: GET with a Content-Length answer, one
// request at a time per connection.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace vellora::bench {

class SpliceRelay {
 public:
  // Listens on 127.0.0.1 (a free port) and relays to 127.0.0.1:upstream_port.
  static std::expected<std::unique_ptr<SpliceRelay>, std::string> start(std::uint16_t upstream_port);
  // Stops listening, ends the open connections and waits for their threads.
  ~SpliceRelay();
  SpliceRelay(const SpliceRelay&) = delete;
  SpliceRelay& operator=(const SpliceRelay&) = delete;

  // "http://127.0.0.1:PORT".
  std::string origin() const;

 private:
  struct State;
  explicit SpliceRelay(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vellora::bench
