// Drives one account_host process: its own HOME and data directory, requests
// written to its standard input, one JSON answer line read back per request.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace vellora::test {

class AccountHost {
 public:
  AccountHost() = default;
  ~AccountHost() { stop(); }
  AccountHost(const AccountHost&) = delete;
  AccountHost& operator=(const AccountHost&) = delete;

  // Starts the host with `env` ("NAME=value") on top of this process's
  // environment; its standard error goes to `log`.
  std::expected<void, std::string> start(const std::vector<std::string>& env,
                                         const std::filesystem::path& log);
  // Asks "quit", then ends the process if it has not gone within a few
  // seconds.
  void stop();

  // One request line; the answer line parsed (a string with the reason when
  // no answer came within `limit`).
  nlohmann::json ask(const std::string& line,
                     std::chrono::milliseconds limit = std::chrono::seconds(120));

  // Shorthands.
  nlohmann::json call(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    return ask("call " + command + " " + args.dump());
  }
  nlohmann::json state() { return ask("state").value("answer", nlohmann::json()); }

 private:
  pid_t pid_ = -1;
  int in_ = -1;   // the host's standard input
  int out_ = -1;  // its standard output
  std::string pending_;
};

}  // namespace vellora::test
