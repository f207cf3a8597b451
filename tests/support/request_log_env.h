// The request log of the drives' servers of a test program (the file
// VELLORA_DAV_LOG names), read by tests for what reached a drive's server.
// It is named once per process, before any server runs:
//
//   ::testing::Environment* const request_log =
//       ::testing::AddGlobalTestEnvironment(new test::RequestLog);
//   const auto mark = test::RequestLog::size();
//   ... test::RequestLog::requests_since(mark) ...
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_env.h"

namespace vellora::test {

class RequestLog : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    path_ = dir_->path() / "requests.log";
    ::setenv("VELLORA_DAV_LOG", path_.c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }
  static std::filesystem::path path() { return path_; }

  // "METHOD /path" of every answered request logged after `offset` bytes,
  // the path token left out.
  static std::vector<std::string> requests_since(std::uintmax_t offset) {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string time, method, target, arrow;
      if (!(words >> time >> method >> target >> arrow) || arrow != "->") continue;
      auto cut = target.find("<token>");
      out.push_back(method + " " + (cut == std::string::npos ? target : target.substr(cut + 7)));
    }
    return out;
  }
  static std::uintmax_t size() {
    std::error_code ec;
    auto n = std::filesystem::file_size(path_, ec);
    return ec ? 0 : n;
  }

 private:
  std::unique_ptr<TempDir> dir_;
  static inline std::filesystem::path path_;
};

}  // namespace vellora::test
