// The drive's local WebDAV server against `rclone serve webdav`, both over the
// same origin: Apache WebDAV, vsftpd, pyftpdlib and OpenSSH's sshd, each
// serving one folder (1,000 and 10,000 small files, 200 folders of 5 files,
// 64 MiB and 1 GiB files).
// Prints, per origin, each median time of ours and rclone's and the ratio
// (ours / rclone; below 1 is faster), and the peak resident memory of each
// server during the 1 GiB transfers. Not a test: nothing is asserted.
//
// Rounds are interleaved (who goes first alternates); cold listings empty
// our listing cache and rclone's directory cache (vfs/forget) first.
//
//   vellora_drive_bench [rounds] [--origins apache,vsftpd,pyftpd,sshd] [--no-gib]
//                       [--walks N [--warm]] [--rest] [--direct-put]
// --walks N measures only our server: N cold walks of the small folders, or
// with --warm N walks of the listings it holds (to run under a profiler, or
// to set builds against each other). --rest lists the 10,000-entry folder
// through our server five times, then prints this process's footprint at
// once and after 4 s of rest (the served folder's listings dropped).
// --direct-put sets the PUT of 1 GiB through our server against the same
// upload straight through the provider, without the drive's staging file,
// and against rclone's PUT.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/dav_requests.h"
#include "platform/memory.h"
#include "src/base/util.h"
#include "src/config/connection.h"
#include "src/http/http.h"
#include "src/mount/dav_server.h"
#include "src/mount/davfs.h"
#include "src/storage/backend.h"
#include "support/apache_peer.h"
#include "support/child_process.h"
#include "support/ftp_peer.h"
#include "support/ports.h"
#include "support/sshd_peer.h"

namespace {

namespace fs = std::filesystem;
using namespace vellora;
using namespace vellora::bench;

constexpr int kSmallFolder = 1000;
constexpr int kLargeFolder = 10000;
constexpr std::uint64_t kBig = 64ull << 20;
constexpr std::uint64_t kGib = 1ull << 30;
constexpr int kSmallPuts = 1000;
// A tree walk as `find` makes it: the parent, then each small folder in turn.
constexpr int kSmallFolders = 200;
// One walk is 201 requests, the parent and 200 folders. These 5 files give each small folder's
// listing something to report.
constexpr int kSmallFolderFiles = 5;

void exchange(const http::Client& client, http::Request req, int lo, int hi) {
  // The text for error messages is taken first, since the request is moved into send and its
  // method and url can't be relied on afterwards. The body is drained before the status is judged,
  // so a timed call covers the whole answer even when the status is refused.
  const std::string what = req.method + " " + req.url;
  auto r = client.send(std::move(req));
  if (!r) throw Failure{what + ": " + r.error().fmt()};
  drain(*r);
  if (r->status() < lo || r->status() > hi) throw Failure{what + ": status " + std::to_string(r->status())};
}

// Seconds to the first byte of the body, and to its end.
std::pair<double, double> timed_get(const http::Client& client, const std::string& url, std::uint64_t want) {
  // The clock starts before the request is sent, so the first figure includes connecting and the
  // origin's own delay, not just the wait for the body. A status other than 200 is refused before
  // any body is read, so an error page is never timed as a download.
  const auto start = Clock::now();
  auto r = client.send(http::Request("GET", url));
  if (!r) throw Failure{"GET " + url + ": " + r.error().fmt()};
  if (r->status() != 200) throw Failure{"GET " + url + ": status " + std::to_string(r->status())};
  // Stays -1 until the first chunk arrives. An answer without a body leaves it there, but then n
  // is 0 and the length check below throws, as both callers want a length above zero.
  double first = -1;
  std::uint64_t n = 0;
  for (;;) {
    auto chunk = r->next_chunk();
    if (!chunk) throw Failure{"GET " + url + ": " + chunk.error().fmt()};
    if (!*chunk) break;
    if (first < 0) first = std::chrono::duration<double>(Clock::now() - start).count();
    n += (*chunk)->size();
  }
  if (n != want) throw Failure{"GET " + url + ": " + std::to_string(n) + " bytes"};
  return {first, std::chrono::duration<double>(Clock::now() - start).count()};
}

// The caller states the size, and it has to be the file's real length: kBig, kGib or 1024 for the
// three files that main prepares. Any 2xx passes, as a server may tell a created file from a
// replaced one.
void put_file(const http::Client& client, const std::string& url, const fs::path& file, std::uint64_t size) {
  http::Request req("PUT", url);
  req.body = http::UploadSource{file.string(), {}, {}, 0, size};
  exchange(client, std::move(req), 200, 299);
}

// Peak resident memory of a process since the last reset, in MiB.
double peak_mib(pid_t pid) {
  // The kernel gives VmHWM in KiB, so a line with 204800 becomes 200.0 MiB. The result is -1 when
  // the process has gone or the line is absent.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return -1;
}
// Writing 5 sets the kernel's peak back to what is resident now, so the next peak_mib still counts
// memory the process held before the transfer. Unlike reset_peak it can't trim the heap first,
// because the process may be another one. The temporary stream closes at the end of the statement,
// so the reset is done before the caller goes on.
void reset_peak_of(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// The values index both Samples and kNames, so a new case goes into the enum and the names at the
// same place, before kCases, which is the count. Units differ by case: milliseconds per folder for
// the small folders, MiB for the peaks, seconds for the rest.
enum Case {
  kList1kCold,
  kList1kWarm,
  kList10kCold,
  kList10kWarm,
  kSmallFoldersCold,
  kSmallFoldersWarm,
  kGetBigFirst,
  kGetBig,
  kPutBig,
  kSmallPutsCase,
  kGetGib,
  kGetGibPeak,
  kPutGib,
  kPutGibPeak,
  kCases
};
// Must follow the order of Case. One name too few still compiles: the later labels shift and the
// last becomes a null pointer.
constexpr const char* kNames[kCases] = {
    "PROPFIND 1,000 entries, cold",  "PROPFIND 1,000 entries, warm", "PROPFIND 10,000 entries, cold",
    "PROPFIND 10,000 entries, warm", "PROPFIND small folder, cold, ms", "PROPFIND small folder, warm, ms",
    "GET 64 MiB, first byte",       "GET 64 MiB, whole",
    "PUT 64 MiB, until whole",       "1,000 x 1 KiB PUT",            "GET 1 GiB, whole",
    "GET 1 GiB, peak RSS (MiB)",     "PUT 1 GiB, until whole",       "PUT 1 GiB, peak RSS (MiB)",
};
using Samples = std::array<std::vector<double>, kCases>;

// One of the two servers under test, as measure sees it. The make_cold functions refer to locals
// of run_origin, so a Side must not outlive that call.
struct Side {
  std::string url;                  // ".../" of the served folder
  std::function<void()> make_cold;  // empties the listing caches
  pid_t pid = 0;                    // whose memory is measured
};

struct Files {
  fs::path served;     // what the origin serves
  fs::path upload;     // 64 MiB to PUT
  fs::path upload_gib;
  fs::path small;      // 1 KiB
};

// The url must end in a slash. All requests go one after another through the caller's client.
void walk_folders(const http::Client& client, const std::string& url) {
  exchange(client, propfind(url + "folders/"), 207, 207);
  for (int i = 0; i < kSmallFolders; ++i)
    exchange(client, propfind(url + "folders/d" + std::to_string(i) + "/"), 207, 207);
}

// The mode switches, set by main before any origin runs and only read after that. In run_origin
// --rest wins over --walks, and --walks over --direct-put; --warm matters only together with
// --walks.
int g_walks = 0;      // --walks
bool g_warm = false;  // --warm
bool g_rest = false;  // --rest
bool g_direct_put = false;  // --direct-put

// One round of every case against one server. The tag goes into the name of everything written, so
// the two sides and the rounds never write over each other's files; clean must later be given the
// same tag.
void measure(const Side& s, const Files& f, const std::string& tag, bool gib, Samples& out) {
  http::Client client;
  auto list = [&](const std::string& folder, Case cold, Case warm) {
    // The order matters: the cold request comes straight after the caches are emptied, and the
    // warm one repeats it at once, while what the cold one left behind can still be used.
    s.make_cold();
    out[cold].push_back(seconds_of([&] { exchange(client, propfind(s.url + folder + "/"), 207, 207); }));
    out[warm].push_back(seconds_of([&] { exchange(client, propfind(s.url + folder + "/"), 207, 207); }));
  };
  list("list1k", kList1kCold, kList1kWarm);
  list("list10k", kList10kCold, kList10kWarm);
  auto walk = [&] { walk_folders(client, s.url); };
  s.make_cold();
  // Milliseconds per small folder: a walk of 0.5 s gives 0.5 * 1000 / 200 = 2.5. The parent's
  // listing is part of the time but not of the divisor.
  out[kSmallFoldersCold].push_back(seconds_of(walk) * 1000 / kSmallFolders);
  out[kSmallFoldersWarm].push_back(seconds_of(walk) * 1000 / kSmallFolders);
  auto [first, whole] = timed_get(client, s.url + "big.bin", kBig);
  out[kGetBigFirst].push_back(first);
  out[kGetBig].push_back(whole);
  out[kPutBig].push_back(seconds_of([&] { put_file(client, s.url + "up-" + tag + ".bin", f.upload, kBig); }));
  // Looks at the origin's folder on disk, not through the server. A server that answers the PUT
  // before the origin holds the whole file fails the run here instead of looking fast.
  if (fs::file_size(f.served / ("up-" + tag + ".bin")) != kBig) throw Failure{"PUT 64 MiB not whole"};
  // The collection has to exist first, since WebDAV refuses a PUT whose parent is missing. It is
  // made outside the timed part.
  exchange(client, http::Request("MKCOL", s.url + "small-" + tag + "/"), 200, 299);
  out[kSmallPutsCase].push_back(seconds_of([&] {
    for (int i = 0; i < kSmallPuts; ++i)
      put_file(client, s.url + "small-" + tag + "/s" + std::to_string(i) + ".txt", f.small, 1024);
  }));
  if (gib) {
    // The peak is reset before each of the two transfers, so that the PUT's figure does not
    // inherit the GET's peak.
    reset_peak_of(s.pid);
    out[kGetGib].push_back(timed_get(client, s.url + "gig.bin", kGib).second);
    out[kGetGibPeak].push_back(peak_mib(s.pid));
    reset_peak_of(s.pid);
    out[kPutGib].push_back(
        seconds_of([&] { put_file(client, s.url + "upg-" + tag + ".bin", f.upload_gib, kGib); }));
    out[kPutGibPeak].push_back(peak_mib(s.pid));
  }
}

// Removes what a round wrote, behind both servers' backs.
void clean(const Files& f, const std::string& tag) {
  // With --no-gib there is no "upg-" file; fs::remove then only returns false. Listings a server
  // still holds may name the removed files, which does no harm because later rounds use new tags.
  fs::remove(f.served / ("up-" + tag + ".bin"));
  fs::remove(f.served / ("upg-" + tag + ".bin"));
  fs::remove_all(f.served / ("small-" + tag));
}

// rclone expects a password in a remote string in its own obscured form, so rclone itself is asked
// for it. The answer goes to a file through the child's log option, and its first line is
// returned.
std::string obscured(const std::string& password, const fs::path& work) {
  const fs::path out = work / "obscured.txt";
  // An earlier origin may have left its own answer here, and only the first line is read below.
  fs::remove(out);
  test::ChildProcess::Options options;
  options.log = out;
  if (test::run_program({"rclone", "obscure", password}, options) != 0) throw Failure{"rclone obscure"};
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);
  return line;
}

// One origin: our drive over a connection to it, rclone over a remote of it.
struct Origin {
  std::string name;
  Connection connection;
  std::string secret;
  std::string remote;  // rclone's on-the-fly remote with the served folder's path
  std::function<void()> settle = [] {};  // files written by the bench made usable by the server
};

// Starts our server for every mode, then runs just one of them. The modes for our server alone
// return before rclone is started. Each normal way out shuts our server down, so a new early
// return has to do so too.
void run_origin(const Origin& o, const Files& f, const fs::path& work, int rounds, bool gib) {
  // The drive is kept here beside the server because emptying the listing cache goes through its
  // state.
  auto drive = std::make_shared<davfs::CloudFs>(backend::build_backend(o.connection, o.secret));
  // As a mount starts it: the request log only where VELLORA_DAV_LOG names one.
  auto server = mount::DriveServer::start(drive, util::uuid_hex());
  if (!server) throw Failure{"our server: " + (server.error())};
  if (g_rest) {
    {
      // The inner block ends the client's life before the footprint is read, so its buffers are
      // not counted as the server's.
      http::Client client;
      for (int i = 0; i < 5; ++i) {
        // Dropped before each request, so that all five listings are built anew rather than
        // answered from the first.
        davfs::drop_listings(drive->state());
        exchange(client, propfind((*server)->url() + "list10k/"), 207, 207);
      }
    }
    // The last listing is dropped as well, so the figures show what remains in the process once
    // the cached entries are gone.
    davfs::drop_listings(drive->state());
    // Reads 0.0 when the platform gives no footprint.
    auto mib = [] { return static_cast<double>(platform::footprint_bytes().value_or(0)) / (1 << 20); };
    const double busy = mib();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    std::printf("%s: footprint after five 10,000-entry listings %.1f MiB, 4 s later %.1f MiB\n",
                o.name.c_str(), busy, mib());
    (*server)->shutdown();
    return;
  }
  if (g_walks > 0) {
    http::Client client;
    std::vector<double> per_folder;
    for (int i = 0; i < g_walks; ++i) {
      // With --warm only the first walk starts empty, and it fills the cache for the others. Its
      // sample is kept, but the median of many walks hardly shows it.
      if (!g_warm || i == 0) davfs::drop_listings(drive->state());
      per_folder.push_back(seconds_of([&] { walk_folders(client, (*server)->url()); }) * 1000 / kSmallFolders);
    }
    std::printf("%s: small folder, %s, ms (median of %d walks): %.4f\n", o.name.c_str(),
                g_warm ? "warm" : "cold", g_walks, median(per_folder));
    (*server)->shutdown();
    return;
  }

  // Two ports: one for the WebDAV side that is measured, one for the remote control that empties
  // rclone's cache.
  const auto port = test::pick_free_port();
  const auto rc_port = test::pick_free_port();
  test::ChildProcess rclone;
  const fs::path home = work / ("rclone-" + o.name);
  fs::create_directories(home);
  // Creates an empty config file. The remote is described wholly on the command line, and with
  // HOME set to this folder too, rclone does not pick up the user's own settings.
  std::ofstream(home / "rclone.conf");
  auto up = rclone.spawn({"rclone", "serve", "webdav", "--config", (home / "rclone.conf").string(),
                          "--addr", "127.0.0.1:" + std::to_string(port), "--rc", "--rc-no-auth",
                          "--rc-addr", "127.0.0.1:" + std::to_string(rc_port), o.remote},
                         {.env = {"HOME=" + home.string()}, .log = home / "rclone.log"});
  // Each step runs only if the one before it succeeded, so the error thrown is the first one. The
  // remote control port is awaited too, because the first cold listing needs it.
  if (up) up = rclone.wait_for_port(port, std::chrono::seconds(60));
  if (up) up = rclone.wait_for_port(rc_port, std::chrono::seconds(60));
  if (!up) throw Failure{up.error()};

  // Our server runs inside this process, so its peak also includes the benchmark and its HTTP
  // client, while rclone's is that of a separate process.
  Side ours{(*server)->url(), [&] { davfs::drop_listings(drive->state()); }, ::getpid()};
  // rclone's directory cache is emptied through its remote control.
  const std::string forget = "http://127.0.0.1:" + std::to_string(rc_port) + "/vfs/forget";
  // A forget without parameters drops rclone's whole directory cache. Anything but 200 throws, so
  // a listing that is still warm can't be recorded as cold.
  Side theirs{"http://127.0.0.1:" + std::to_string(port) + "/",
              [&] { exchange(http::Client(), http::Request("POST", forget), 200, 200); }, rclone.pid()};
  if (g_direct_put) {
    http::Client client;
    // A second backend of the same connection, so the straight upload shares no object with the
    // drive.
    const Backend direct = backend::build_backend(o.connection, o.secret);
    std::vector<double> through, straight, rclone_put;
    for (int r = 0; r < rounds; ++r) {
      rclone_put.push_back(seconds_of([&] { put_file(client, theirs.url + "dp-r.bin", f.upload_gib, kGib); }));
      fs::remove(f.served / "dp-r.bin");
      through.push_back(seconds_of([&] { put_file(client, (*server)->url() + "dp.bin", f.upload_gib, kGib); }));
      // Writes to the name the drive has just put, so the file is removed only after both uploads.
      straight.push_back(seconds_of([&] {
        if (auto up = backend::upload(direct, "/dp.bin", f.upload_gib.string()); !up)
          throw Failure{"upload: " + up.error().fmt()};
      }));
      fs::remove(f.served / "dp.bin");
    }
    std::printf("%s: PUT 1 GiB through the drive %.3f s, straight %.3f s, rclone %.3f s (medians of %d)\n",
                o.name.c_str(), median(through), median(straight), median(rclone_put), rounds);
    (*server)->shutdown();
    return;
  }
  // rclone's samples go to a and ours to b, whichever side is measured first.
  Samples a, b;
  std::printf("\n%s: measuring (%d rounds)...\n", o.name.c_str(), rounds);
  std::fflush(stdout);
  for (int r = 0; r < rounds; ++r) {
    const std::string tr = "r" + std::to_string(r), to = "o" + std::to_string(r);
    // Even rounds start with rclone, odd rounds with ours. Whoever goes second may find the
    // origin's files already in the system's page cache, and taking turns keeps that from
    // favouring one side; with 5 rounds rclone is first three times.
    if (r % 2 == 0) {
      measure(theirs, f, tr, gib, a);
      measure(ours, f, to, gib, b);
    } else {
      measure(ours, f, to, gib, b);
      measure(theirs, f, tr, gib, a);
    }
    // Both sides are done by now, so the removal falls outside every timed part.
    clean(f, tr);
    clean(f, to);
  }
  std::printf("%-34s %12s %12s %8s\n", o.name.c_str(), "rclone", "ours", "ratio");
  for (int c = 0; c < kCases; ++c) {
    // With --no-gib the four 1 GiB cases have no samples, and median must not be given an empty
    // list, as it reads an element without checking.
    if (a[c].empty()) continue;
    // For an even number of rounds median takes the upper of the two middle samples. The ratio
    // divides ours by rclone's: 1.5 s against 2.0 s prints 0.75.
    const double x = median(a[c]), y = median(b[c]);
    std::printf("%-34s %12.4f %12.4f %8.2f\n", kNames[c], x, y, y / x);
  }
  std::fflush(stdout);
  (*server)->shutdown();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  bool gib = true;
  std::string origins = "apache,vsftpd,pyftpd,sshd";
  // Whatever matches no option is read as the number of rounds, and text that is no number counts
  // as 0 and is raised to 1. --walks and --origins take the next argument; as the last word they
  // fall through to the rounds as well.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-gib") == 0)
      gib = false;
    else if (std::strcmp(argv[i], "--walks") == 0 && i + 1 < argc)
      g_walks = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--direct-put") == 0)
      g_direct_put = true;
    else if (std::strcmp(argv[i], "--rest") == 0)
      g_rest = true;
    else if (std::strcmp(argv[i], "--warm") == 0)
      g_warm = true;
    else if (std::strcmp(argv[i], "--origins") == 0 && i + 1 < argc)
      origins = argv[++i];
    else
      rounds = std::max(1, std::atoi(argv[i]));
  }
  // Commas around both the list and the name make only whole names match: "ftpd" does not select
  // vsftpd. The list must have no spaces.
  auto wants = [&](const std::string& name) { return ("," + origins + ",").find("," + name + ",") != std::string::npos; };
  // Has to come before TMPDIR is changed below, because make_work_dir reads it to choose where the
  // folder goes.
  const auto made = make_work_dir("vellora-drive-bench");
  if (!made) return 1;
  const fs::path work = *made;
  const fs::path home = work / "home";
  fs::create_directories(home / "data");
  // Made before TMPDIR points to it, so staging files find an existing folder.
  fs::create_directories(work / "tmp");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("VELLORA_DATA_DIR", (home / "data").c_str(), 1);
  ::setenv("VELLORA_NO_KEYCHAIN", "", 1);
  ::setenv("TMPDIR", (work / "tmp").c_str(), 1);  // our staging files live here too

  Files f;
  f.served = work / "served";
  std::printf("preparing the served folder...\n");
  for (auto [name, n] : {std::pair{"list1k", kSmallFolder}, std::pair{"list10k", kLargeFolder}}) {
    fs::create_directories(f.served / name);
    for (int i = 0; i < n; ++i)
      std::ofstream(f.served / name / ("e" + std::to_string(i) + ".txt")) << "entry " << i << "\n";
  }
  for (int d = 0; d < kSmallFolders; ++d) {
    const fs::path folder = f.served / "folders" / ("d" + std::to_string(d));
    fs::create_directories(folder);
    for (int i = 0; i < kSmallFolderFiles; ++i)
      std::ofstream(folder / ("f" + std::to_string(i) + ".txt")) << "file " << i << "\n";
  }
  // write_random uses a fixed seed, so this file and the 64 MiB upload hold the same bytes, and
  // every run moves the same data.
  write_random(f.served / "big.bin", kBig);
  if (gib) write_random(f.served / "gig.bin", kGib);
  f.upload = work / "upload.bin";
  write_random(f.upload, kBig);
  f.upload_gib = work / "upload-gib.bin";
  if (gib) write_random(f.upload_gib, kGib);
  f.small = work / "small.bin";
  // Exactly the 1024 bytes that measure announces for each small PUT.
  std::ofstream(f.small) << std::string(1024, 's');

  int status = 0;
  // Each origin has a block of its own, so its peer object is gone before the next one is made. A
  // Failure in one origin skips those that follow.
  try {
    if (wants("apache")) {
      test::ApachePeer apache;
      auto url = apache.start(f.served, "", "");
      if (!url) throw Failure{"apache: " + url.error()};
      apache.hand_over(f.served);
      // The url is quoted because its colons would otherwise end rclone's remote string early.
      // Nothing follows the last colon, so the remote's root is the url itself.
      Origin o{"apache", {}, "", ":webdav,url='" + *url + "',vendor=other:"};
      o.connection.id = "apache";
      o.connection.type = ConnType::Webdav;
      o.connection.endpoint = *url;
      run_origin(o, f, work, rounds, gib);
    }
    if (wants("vsftpd")) {
      test::VsftpdPeer vsftpd;
      auto port = vsftpd.start(f.served);
      if (!port) throw Failure{"vsftpd: " + port.error()};
      // Both sides log in with the same password, plain for our connection and obscured for
      // rclone. The path after the last colon and the connection's bucket below name the same
      // folder, so both sides serve the same tree.
      Origin o{"vsftpd", {}, "x",
               ":ftp,host=127.0.0.1,port=" + std::to_string(*port) + ",user=anonymous,pass=" +
                   obscured("x", work) + ":" + f.served.string()};
      o.connection.id = "vsftpd";
      o.connection.type = ConnType::Ftp;
      o.connection.endpoint = "ftp://127.0.0.1/";
      o.connection.fields["port"] = std::to_string(*port);
      o.connection.bucket = f.served.string();
      run_origin(o, f, work, rounds, gib);
    }
    if (wants("pyftpd")) {
      test::PyftpdPeer pyftpd;
      auto port = pyftpd.start(f.served, "alice", "secret");
      if (!port) throw Failure{"pyftpdlib: " + port.error()};
      Origin o{"pyftpdlib", {}, "secret",
               ":ftp,host=127.0.0.1,port=" + std::to_string(*port) + ",user=alice,pass=" +
                   obscured("secret", work) + ":/"};
      o.connection.id = "pyftpd";
      o.connection.type = ConnType::Ftp;
      // The port is part of the endpoint here, while the vsftpd connection passes it as a separate
      // field.
      o.connection.endpoint = "127.0.0.1:" + std::to_string(*port);
      o.connection.access_key = "alice";
      o.connection.bucket = "/";
      run_origin(o, f, work, rounds, gib);
    }
    if (wants("sshd")) {
      test::SshdPeer sshd;
      if (auto s = sshd.start(); !s) throw Failure{"sshd: " + s.error()};
      auto key = test::make_key(work / "keys", "id_ed25519", "ed25519");
      if (!key) throw Failure{"ssh-keygen: " + key.error()};
      // The key must be authorized before run_origin, since both our drive and rclone log in with
      // it and no password is set.
      if (auto a = sshd.authorize(key->pub); !a) throw Failure{"sshd: " + a.error()};
      sshd.hand_over(f.served);
      // Without a shell and with the hash check disabled, rclone runs no checksum commands on the
      // server after a transfer, so its times cover the SFTP work alone.
      Origin o{"OpenSSH", {}, "",
               ":sftp,host=127.0.0.1,port=" + std::to_string(sshd.port()) + ",user=" + sshd.user() +
                   ",key_file=" + key->key.string() +
                   ",shell_type=none,disable_hashcheck=true:" + f.served.string()};
      o.connection.id = "sshd";
      o.connection.type = ConnType::Sftp;
      o.connection.endpoint = "sftp://127.0.0.1";
      o.connection.fields["port"] = std::to_string(sshd.port());
      o.connection.fields["key"] = key->key.string();
      o.connection.access_key = sshd.user();
      o.connection.bucket = f.served.string() + "/";
      run_origin(o, f, work, rounds, gib);
    }
  } catch (const Failure& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what.c_str());
    status = 1;
  }
  // Reached after a Failure too. The folder holds over 2 GiB in a full run, so it must not be left
  // behind.
  fs::remove_all(work);
  return status;
}
