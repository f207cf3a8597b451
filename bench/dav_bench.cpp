// The drive's local WebDAV server against apache2 mod_dav, in one run: the
// same folder (1,000 small files and one 64 MiB file) served by Apache
// directly, and by our server through a WebDAV connection to that Apache.
// Prints each of our times as a ratio of Apache's (ours / Apache; below 1
// is faster). Not a test: nothing is asserted.
//
//   vellora_dav_bench [rounds]   (default 5; each figure is the median)
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "src/storage/backend.h"
#include "src/config/connection.h"
#include "src/http/http.h"
#include "src/mount/dav_server.h"
#include "src/mount/davfs.h"
#include "src/base/util.h"
#include "support/apache_peer.h"

namespace {

namespace fs = std::filesystem;
using namespace vellora;
using Clock = std::chrono::steady_clock;

constexpr int kSmallFiles = 1000;
constexpr std::uint64_t kBigSize = 64ull << 20;
constexpr int kParallel = 8;
constexpr int kRequestsPerClient = 20;

struct Failure {
  std::string what;
};

// Sends one request and reads the whole answer, dropping the body.
std::uint64_t exchange(const http::Client& client, http::Request req, int want_min, int want_max) {
  auto r = client.send(std::move(req));
  if (!r) throw Failure{r.error().fmt()};
  std::uint64_t n = 0;
  for (;;) {
    auto chunk = r->next_chunk();
    if (!chunk) throw Failure{chunk.error().fmt()};
    if (!*chunk) break;
    n += (*chunk)->size();
  }
  if (r->status() < want_min || r->status() > want_max)
    throw Failure{"status " + std::to_string(r->status())};
  return n;
}

// The listing request the File Provider extension sends.
http::Request propfind(const std::string& url) {
  http::Request req("PROPFIND", url);
  req.header("Depth", "1");
  req.header("Content-Type", "text/xml");
  req.body = std::string(
      "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/>"
      "<D:getcontentlength/><D:getlastmodified/><D:getetag/></D:prop></D:propfind>");
  return req;
}

double seconds_of(const std::function<void()>& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Target {
  std::string name;
  std::string folder_url;  // ".../bench/"
  std::function<void()> make_cold;  // empties what the server caches
};

struct Figures {
  double propfind_cold, propfind_warm, get_big, put_big, parallel;
};

Figures measure(const Target& t, const std::string& upload_file, int rounds) {
  http::Client client;
  Figures f{};
  std::vector<double> cold, warm, get, put, par;
  for (int i = 0; i < rounds; ++i) {
    t.make_cold();
    cold.push_back(seconds_of([&] { exchange(client, propfind(t.folder_url), 207, 207); }));
    warm.push_back(seconds_of([&] { exchange(client, propfind(t.folder_url), 207, 207); }));
    get.push_back(seconds_of([&] {
      auto n = exchange(client, http::Request("GET", t.folder_url + "big.bin"), 200, 200);
      if (n != kBigSize) throw Failure{"short GET: " + std::to_string(n)};
    }));
    put.push_back(seconds_of([&] {
      http::Request req("PUT", t.folder_url + "upload-" + std::to_string(i) + ".bin");
      req.body = http::UploadSource{upload_file, {}, {}, 0, kBigSize};
      exchange(client, std::move(req), 200, 299);
    }));
    // The folder stays as it was for the next round and the other server.
    exchange(client, http::Request("DELETE", t.folder_url + "upload-" + std::to_string(i) + ".bin"),
             200, 299);
    par.push_back(seconds_of([&] {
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
  }
  f.propfind_cold = median(cold);
  f.propfind_warm = median(warm);
  f.get_big = median(get);
  f.put_big = median(put);
  f.parallel = median(par);
  return f;
}

void write_random(const fs::path& p, std::uint64_t size) {
  std::ofstream out(p, std::ios::binary);
  std::mt19937_64 rng(42);
  std::string block(1 << 20, '\0');
  for (std::uint64_t done = 0; done < size; done += block.size()) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      std::uint64_t v = rng();
      std::memcpy(block.data() + i, &v, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char tmpl[] = "/tmp/vellora-dav-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = tmpl;
  fs::permissions(work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  const fs::path served = work / "served";
  const fs::path folder = served / "bench";
  fs::create_directories(folder);
  ::setenv("TMPDIR", work.c_str(), 1);  // our staging files live here too

  std::printf("preparing %d small files and one %llu MiB file...\n", kSmallFiles,
              static_cast<unsigned long long>(kBigSize >> 20));
  for (int i = 0; i < kSmallFiles; ++i)
    std::ofstream(folder / ("f" + std::to_string(i) + ".txt")) << "small file number " << i << "\n";
  write_random(folder / "big.bin", kBigSize);
  const fs::path upload = work / "upload.bin";
  write_random(upload, kBigSize);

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

    Target theirs{"apache", *apache_url + "/bench/", [] {}};
    Target ours{"vellora", (*server)->url() + "bench/", [&] { davfs::drop_listings(drive->state()); }};
    try {
      std::printf("measuring (%d rounds, medians)...\n", rounds);
      Figures a = measure(theirs, upload.string(), rounds);
      Figures v = measure(ours, upload.string(), rounds);
      struct Row {
        const char* name;
        double apache, ours;
      } rows[] = {
          {"PROPFIND depth 1, cold (1,001 items)", a.propfind_cold, v.propfind_cold},
          {"PROPFIND depth 1, warm", a.propfind_warm, v.propfind_warm},
          {"GET 64 MiB", a.get_big, v.get_big},
          {"PUT 64 MiB", a.put_big, v.put_big},
          {"8 parallel clients x 20 requests", a.parallel, v.parallel},
      };
      std::printf("\n%-40s %12s %12s %8s\n", "", "apache (s)", "ours (s)", "ratio");
      for (const auto& r : rows)
        std::printf("%-40s %12.4f %12.4f %8.2f\n", r.name, r.apache, r.ours, r.ours / r.apache);
    } catch (const Failure& e) {
      std::fprintf(stderr, "benchmark failed: %s\n", e.what.c_str());
      status = 1;
    }
    (*server)->shutdown();
  }
  fs::remove_all(work);
  return status;
}
