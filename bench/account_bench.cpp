// The account commands' cost beside the key derivation they wrap, in one run
// against the fake sync server: account_login and account_change_password
// through the dispatcher, each as a ratio of one bare Argon2id derivation
// with the same settings (login derives once, a password change twice). A
// ratio near the number of derivations means the requests, the secret store
// and the dispatcher add little. Not a test: nothing is asserted.
//
//   vellora_account_bench [rounds]   (default 5; each figure is the median)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "src/commands/commands.h"
#include "src/sync/account.h"
#include "src/sync/keys.h"
#include "support/sync_peer.h"

namespace {

using namespace vellora;
using bench::median;
using bench::seconds_of;

// One command through the dispatcher, its task run on this thread.
bool call(const std::string& name, const std::string& args) {
  bool ok = false;
  platform::InvokeCall c;
  c.name = name;
  c.args_json = args;
  c.window_label = "main";
  c.respond = [&](bool good, std::string) { ok = good; };
  commands::TaskSpawner spawn = [](std::function<commands::Answer()> work,
                                   std::function<void(commands::Answer)> done) { done(work()); };
  commands::dispatch(commands::registered(), c, spawn);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  namespace fs = std::filesystem;
  const auto made = bench::make_work_dir("vellora-account-bench");
  if (!made) return 1;
  const fs::path home = *made;
  fs::create_directories(home / "data");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("VELLORA_DATA_DIR", (home / "data").c_str(), 1);
  ::setenv("VELLORA_NO_KEYCHAIN", "1", 1);
  ::setenv("VELLORA_DEVICE_NAME", "Bench", 1);

  test::SyncPeer peer;
  auto up = peer.start();
  if (!up) {
    std::fprintf(stderr, "fake sync server: %s\n", up.error().c_str());
    return 1;
  }
  ::setenv("VELLORA_SYNC_URL", peer.base_url().c_str(), 1);

  const std::string email = R"("email":"bench@example.com")";
  if (!call("account_register", "{" + email + R"(,"password":"bench password 0"})")) return 1;
  auto [status, mail] = peer.test_call("GET", "mail?email=bench@example.com");
  const auto at = mail.find("\"code\": \"");
  if (status != 200 || at == std::string::npos) return 1;
  const std::string code = mail.substr(at + 9, 6);
  if (!call("account_verify", "{" + email + R"(,"code":")" + code + R"(","password":"x"})")) return 1;

  std::vector<double> derive, login, change;
  const std::string salt(16, 's');
  for (int r = 0; r < rounds; ++r) {
    derive.push_back(seconds_of([&] { (void)sync::derive_keys("bench password", salt, sync::Kdf{}); }));
    const std::string current = "bench password " + std::to_string(r);
    const std::string next = "bench password " + std::to_string(r + 1);
    login.push_back(seconds_of([&] {
      if (!call("account_login", "{" + email + R"(,"password":")" + current + "\"}"))
        std::fprintf(stderr, "login failed\n");
    }));
    change.push_back(seconds_of([&] {
      if (!call("account_change_password",
                R"({"current":")" + current + R"(","new":")" + next + "\"}"))
        std::fprintf(stderr, "password change failed\n");
    }));
  }
  const double d = median(derive);
  std::printf("derivation             %8.3f s\n", d);
  std::printf("account_login          %8.3f s  %.2f x derivation (1 derivation inside)\n",
              median(login), median(login) / d);
  std::printf("account_change_password%8.3f s  %.2f x derivation (2 derivations inside)\n",
              median(change), median(change) / d);
  peer.stop();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
