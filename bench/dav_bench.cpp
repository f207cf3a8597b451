// The drive's local WebDAV server against apache2 mod_dav, in one run: the
// same folder (1,000 small files and one 64 MiB file) served by Apache
// directly, and by our server through a WebDAV connection to that Apache.
// Prints each of our times as a ratio of Apache's (ours / Apache; below 1
// is faster). Not a test: nothing is asserted.
//
// Each round measures Apache and then our server, so that both see the same
// state of the machine; the temporary folder is made under TMPDIR. The large
// GET is also measured through a kernel relay to the same Apache (the least
// any relaying server costs), printed beside ours as its own ratio.
//
//   vellora_dav_bench [rounds] [--no-512]   (default 5; each figure is the median)
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "src/storage/backend.h"
#include "src/config/connection.h"
#include "src/http/http.h"
#include "src/mount/dav_server.h"
#include "src/mount/davfs.h"
#include "src/base/util.h"
#include "bench/bench_support.h"
#include "bench/dav_requests.h"
#include "bench/splice_relay.h"
#include "support/apache_peer.h"

namespace {

namespace fs = std::filesystem;
using namespace vellora;
using namespace vellora::bench;

constexpr int kSmallFiles = 1000;
constexpr std::uint64_t kBigSize = 64ull << 20;
constexpr int kParallel = 8;
constexpr int kRequestsPerClient = 20;
constexpr int kHugeFolder = 10000;
constexpr std::uint64_t kHugeSize = 512ull << 20;

// Sends one request and reads the whole answer, dropping the body.
std::uint64_t exchange(const http::Client& client, http::Request req, int want_min, int want_max) {
  auto r = client.send(std::move(req));
  if (!r) throw Failure{r.error().fmt()};
  std::uint64_t n = drain(*r);
  if (r->status() < want_min || r->status() > want_max)
    throw Failure{"status " + std::to_string(r->status())};
  return n;
}

struct Target {
  std::string name;
  std::string folder_url;  // ".../bench/"
  std::function<void()> make_cold;  // empties what the server caches
};

// The cases, in the order printed.
enum Case {
  kPropfindCold,
  kPropfindWarm,
  kGetBig,
  kGetBigFirstByte,
  kPutBig,
  kLookupInHugeFolder,
  kParallelClients,
  kGetHuge,
  kPutHuge,
  kCases
};
using Samples = std::array<std::vector<double>, kCases>;

// Seconds until the answer's head has arrived, and for the whole exchange.
std::pair<double, double> timed_get(const http::Client& client, const std::string& url,
                                    std::uint64_t want) {
  auto start = Clock::now();
  auto r = client.send(http::Request("GET", url));
  if (!r) throw Failure{r.error().fmt()};
  double head = std::chrono::duration<double>(Clock::now() - start).count();
  std::uint64_t n = drain(*r);
  if (r->status() != 200 || n != want) throw Failure{"GET " + url + ": " + std::to_string(n)};
  return {head, std::chrono::duration<double>(Clock::now() - start).count()};
}

// One round of every case against one server.
void measure_round(const Target& t, const std::string& upload_file,
                   const std::string& huge_upload, int round, bool huge, Samples& out) {
  http::Client client;
  t.make_cold();
  out[kPropfindCold].push_back(
      seconds_of([&] { exchange(client, propfind(t.folder_url), 207, 207); }));
  out[kPropfindWarm].push_back(
      seconds_of([&] { exchange(client, propfind(t.folder_url), 207, 207); }));
  auto [head, whole] = timed_get(client, t.folder_url + "big.bin", kBigSize);
  out[kGetBigFirstByte].push_back(head);
  out[kGetBig].push_back(whole);
  auto put = [&](const std::string& file, std::uint64_t size, Case c) {
    const std::string name = "upload-" + std::to_string(round) + ".bin";
    out[c].push_back(seconds_of([&] {
      http::Request req("PUT", t.folder_url + name);
      req.body = http::UploadSource{file, {}, {}, 0, size};
      exchange(client, std::move(req), 200, 299);
    }));
    // The folder stays as it was for the next round and the other server.
    exchange(client, http::Request("DELETE", t.folder_url + name), 200, 299);
  };
  put(upload_file, kBigSize, kPutBig);
  // One small file of a 10,000-entry folder once the listing reuse has run out.
  t.make_cold();
  const std::string one = "huge/h" + std::to_string(round * 7919 % kHugeFolder) + ".txt";
  out[kLookupInHugeFolder].push_back(seconds_of(
      [&] { exchange(client, http::Request("GET", t.folder_url + one), 200, 200); }));
  out[kParallelClients].push_back(seconds_of([&] {
    std::vector<std::thread> threads;
    std::vector<std::string> errors(kParallel);
    for (int c = 0; c < kParallel; ++c)
      threads.emplace_back([&, c] {
        try {
          http::Client own;
          for (int k = 0; k < kRequestsPerClient; ++k) {
            if (k % 4 == 0)
              exchange(own, propfind(t.folder_url), 207, 207);
            else
              exchange(own, http::Request("GET", t.folder_url + "f" +
                                                     std::to_string((c * 97 + k * 13) % kSmallFiles) + ".txt"),
                       200, 200);
          }
        } catch (const Failure& e) {
          errors[c] = e.what;
        }
      });
    for (auto& th : threads) th.join();
    for (const auto& e : errors)
      if (!e.empty()) throw Failure{"parallel client: " + e};
  }));
  if (huge) {
    out[kGetHuge].push_back(timed_get(client, t.folder_url + "huge.bin", kHugeSize).second);
    put(huge_upload, kHugeSize, kPutHuge);
  }
}


}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  bool huge = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-512") == 0)
      huge = false;
    else
      rounds = std::max(1, std::atoi(argv[i]));
  }
  const auto made = make_work_dir("vellora-dav-bench");
  if (!made) return 1;
  const fs::path work = *made;
  const fs::path served = work / "served";
  const fs::path folder = served / "bench";
  fs::create_directories(folder / "huge");
  ::setenv("TMPDIR", work.c_str(), 1);  // our staging files live here too

  std::printf("preparing %d small files and one %llu MiB file...\n", kSmallFiles,
              static_cast<unsigned long long>(kBigSize >> 20));
  for (int i = 0; i < kSmallFiles; ++i)
    std::ofstream(folder / ("f" + std::to_string(i) + ".txt")) << "small file number " << i << "\n";
  for (int i = 0; i < kHugeFolder; ++i)
    std::ofstream(folder / "huge" / ("h" + std::to_string(i) + ".txt")) << "entry " << i << "\n";
  write_random(folder / "big.bin", kBigSize);
  const fs::path upload = work / "upload.bin";
  write_random(upload, kBigSize);
  const fs::path huge_upload = work / "huge-upload.bin";
  if (huge) {
    write_random(folder / "huge.bin", kHugeSize);
    write_random(huge_upload, kHugeSize);
  }

  int status = 0;
  {
    test::ApachePeer apache;
    auto apache_url = apache.start(served, "", "");
    if (!apache_url) {
      std::fprintf(stderr, "apache did not start: %s\n", apache_url.error().c_str());
      fs::remove_all(work);
      return 1;
    }
    apache.hand_over(served);

    Connection c;
    c.id = "bench";
    c.type = ConnType::Webdav;
    c.endpoint = *apache_url;
    auto drive = std::make_shared<davfs::CloudFs>(backend::build_backend(c, ""));
    const std::string token = util::uuid_hex();
    auto server = mount::DriveServer::start(drive, token, [](std::string_view) {});
    if (!server) {
      std::fprintf(stderr, "our server did not start: %s\n", server.error().c_str());
      return 1;
    }

    auto relay = SpliceRelay::start(apache.port());
    if (!relay) {
      std::fprintf(stderr, "the relay did not start: %s\n", relay.error().c_str());
      return 1;
    }
    const std::string apache_path = apache_url->substr(apache_url->find('/', std::strlen("http://")));
    const std::string relayed_big = (*relay)->origin() + apache_path + "/bench/big.bin";

    Target theirs{"apache", *apache_url + "/bench/", [] {}};
    Target ours{"vellora", (*server)->url() + "bench/", [&] { davfs::drop_listings(drive->state()); }};
    try {
      std::printf("measuring (%d rounds, interleaved, medians)...\n", rounds);
      Samples a, v, r;
      for (int i = 0; i < rounds; ++i) {
        measure_round(theirs, upload.string(), huge_upload.string(), i, huge, a);
        measure_round(ours, upload.string(), huge_upload.string(), i, huge, v);
        auto [head, whole] = timed_get(http::Client(), relayed_big, kBigSize);
        r[kGetBigFirstByte].push_back(head);
        r[kGetBig].push_back(whole);
      }
      const char* names[kCases] = {
          "PROPFIND depth 1, cold (1,002 items)",
          "PROPFIND depth 1, warm",
          "GET 64 MiB (first)",
          "GET 64 MiB, time to first byte",
          "PUT 64 MiB",
          "GET 1 file of 10,000, listing expired",
          "8 parallel clients x 20 requests",
          "GET 512 MiB",
          "PUT 512 MiB",
      };
      std::printf("\n%-40s %12s %12s %8s %14s\n", "", "apache (s)", "ours (s)", "ratio",
                  "kernel relay");
      for (int c = 0; c < kCases; ++c) {
        if (a[c].empty()) continue;
        double x = median(a[c]), y = median(v[c]);
        std::printf("%-40s %12.4f %12.4f %8.2f", names[c], x, y, y / x);
        if (!r[c].empty()) std::printf(" %14.2f", median(r[c]) / x);
        std::printf("\n");
      }
    } catch (const Failure& e) {
      std::fprintf(stderr, "benchmark failed: %s\n", e.what.c_str());
      status = 1;
    }
    (*server)->shutdown();
  }
  fs::remove_all(work);
  return status;
}
