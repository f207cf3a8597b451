// The vault merge and the apply job at the size of a large user: 1,000
// connections with secrets and client secrets, and 1,000 tombstones.
//
//   merge      the merge of that data with the vault it produced (no change);
//              compared with parsing the same vault's JSON text with
//              nlohmann::json, measured in the same run, and with the 100 ms aim.
//   apply      a no-change apply job (one keychain sweep, one read of each
//              file, the merge, nothing written), once with a private
//              gnome-keyring-daemon and once with the file store; compared
//              with reading the same 2,000 secrets by name, one store call
//              each, measured once in the same run, and with the 1 s aim.
//
// Not a test: nothing is asserted. Every figure is the median of the rounds.
//
//   vellora_vault_bench [rounds]   (default 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/config/config.h"
#include "src/config/secrets.h"
#include "src/sync/vault.h"
#include "support/child_process.h"
#include "support/keyring_peer.h"
#include "support/temp_env.h"

namespace {

using namespace vellora;
using namespace vellora::sync::vault;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 1000;
constexpr int kTombstones = 1000;

double median_ms(int rounds, const std::function<void()>& body) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

std::string id_of(int i) { return "conn-" + std::to_string(i) + "-0123456789abcdef"; }

LocalSyncData make_local(util::SystemTime now) {
  LocalSyncData d;
  for (int i = 0; i < kConnections; ++i) {
    Connection c;
    c.id = id_of(i);
    c.name = "Connection " + std::to_string(i);
    c.type = ConnType::S3;
    c.endpoint = "https://s3.eu-central-1.amazonaws.com";
    c.region = "eu-central-1";
    c.access_key = "AKIAIOSFODNN7EXAMPLE";
    c.bucket = "/bucket-" + std::to_string(i);
    c.fields = {{"path_style", "true"}};
    c.updated_at = util::format_rfc3339(now - std::chrono::seconds(1000 + i));
    d.connections.push_back(std::move(c));
    d.secrets[id_of(i)] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    d.field_secrets[id_of(i)] = {{"client_secret", "client-secret-" + std::to_string(i)}};
  }
  for (int i = 0; i < kTombstones; ++i)
    d.tombstones["gone-" + std::to_string(i)] =
        util::format_rfc3339(now - std::chrono::seconds(5000 + i));
  d.known_hosts = "sftp.example.com ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExample\n";
  return d;
}

// The same data on disk and in the secret store.
void store_local(const LocalSyncData& d) {
  if (!config::save_connections(d.connections) || !config::save_tombstones(d.tombstones)) {
    std::fprintf(stderr, "could not write the data directory\n");
    std::exit(1);
  }
  for (const auto& [id, s] : d.secrets) (void)config::secret_set(id, s);
  for (const auto& [id, m] : d.field_secrets)
    (void)config::secret_set(config::client_secret_name(id), m.at("client_secret"));
  (void)config::write_atomic(config::data_dir() / "known_hosts", d.known_hosts);
}

void bench_apply(const char* store_name, int rounds, const LocalSyncData& local, const Vault& vault,
                 util::SystemTime now) {
  store_local(local);
  bool ok = true;
  const double apply = median_ms(rounds, [&] {
    auto r = apply_job(vault, now);
    ok = ok && r && !r->changed && !r->upload;
  });
  // Slow by design (the store's file is read at every call): once is enough.
  const double by_name = median_ms(1, [&] {
    for (const auto& c : local.connections) {
      (void)config::secret_get(c.id);
      (void)config::secret_get(config::client_secret_name(c.id));
    }
  });
  std::printf("apply, no change, %-9s %8.1f ms   ratio to 2,000 reads by name %.3f   "
              "ratio to the 1 s aim %.3f%s\n",
              store_name, apply, apply / by_name, apply / 1000.0,
              ok ? "" : "   (UNEXPECTED: the job changed something)");
  const double sweep = median_ms(rounds, [&] { (void)config::sweep_secrets(); });
  std::printf("  (the secret store's sweep alone: %.1f ms; 2,000 reads by name: %.1f ms)\n", sweep,
              by_name);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const auto now = std::chrono::system_clock::now();

  test::TempDir dir;
  test::KeyringPeer keyring;
  if (auto up = keyring.start(); !up) {
    std::fprintf(stderr, "the keyring peer did not start: %s\n", up.error().c_str());
    return 1;
  }
  test::set_own_env(keyring.env());
  test::set_own_env({"VELLORA_DATA_DIR=" + (dir.path() / "data").string()});

  const LocalSyncData local = make_local(now);
  const Vault vault = merge(local, std::nullopt, now).vault;

  const double m = median_ms(rounds, [&] {
    auto r = merge(local, vault, now);
    if (r.changed || r.push) std::fprintf(stderr, "unexpected change in the merge\n");
  });
  const std::string text = to_json(vault);
  const double parse = median_ms(rounds, [&] { [[maybe_unused]] auto parsed = nlohmann::json::parse(text); });
  std::printf("merge, %d connections + %d tombstones: %.1f ms   ratio to nlohmann parse of the "
              "vault JSON (%.1f ms, %zu bytes) %.2f   ratio to the 100 ms aim %.3f\n",
              kConnections, kTombstones, m, parse, text.size(), m / parse, m / 100.0);

  test::set_own_env({"VELLORA_NO_KEYCHAIN"});
  bench_apply("keychain", rounds, local, vault, now);

  test::set_own_env({"VELLORA_NO_KEYCHAIN=1", "VELLORA_DATA_DIR=" + (dir.path() / "data2").string()});
  bench_apply("file", rounds, local, vault, now);
  return 0;
}
