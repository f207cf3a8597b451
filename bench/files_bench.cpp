// The file commands against the tools people would otherwise use, on one
// peer in one run:
//   browse of a 10,000-entry folder      vs  rclone lsjson
//   upload_paths of N x 1 KiB files in folders of 100
//                                        vs  rclone copy --transfers 1
//   download of 1 GiB into Downloads     vs  curl -o (WebDAV), rclone copyto (SFTP, FTP)
//                                            and, over SFTP, rclone copyto with one stream
// and how far the process's peak memory grows during each download. The
// peer is apache2 mod_dav (10,000 files uploaded), OpenSSH's sshd or vsftpd
// (2,000 files). The commands go through the dispatcher as the page calls them.
// Prints medians and ratios (ours / theirs; below 1 is faster) of
// interleaved rounds. Not a test: nothing is asserted. rclone 1.60 waits at
// least 10 ms between its WebDAV calls and makes three per uploaded file
// (MKCOL of the parent, PUT, PROPFIND), so its WebDAV copy is paced rather
// than fast.
//
//   vellora_files_bench [rounds] [webdav|sftp|ftp] [download]   (default 3 webdav)
// "download" measures the downloads alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "src/base/json.h"
#include "src/commands/commands.h"
#include "src/config/config.h"
#include "src/config/secrets.h"
#include "bench/bench_support.h"
#include "support/apache_peer.h"
#include "support/child_process.h"
#include "support/ftp_peer.h"
#include "support/sshd_peer.h"

namespace {

namespace fs = std::filesystem;
using namespace vellora;
using namespace vellora::bench;

constexpr int kListed = 10000;
constexpr int kUploadPerFolder = 100;
constexpr std::uint64_t kDownloadSize = 1ull << 30;

struct Failure {
  std::string what;
};

// One command through the dispatcher, its task run on this thread.
std::string call(const std::string& name, const std::string& args) {
  platform::InvokeCall c;
  c.name = name;
  c.args_json = args;
  c.window_label = "main";
  bool ok = false;
  std::string answer;
  c.respond = [&](bool good, std::string json) {
    ok = good;
    answer = std::move(json);
  };
  auto inline_spawn = [](std::function<commands::Answer()> work, std::function<void(commands::Answer)> done) {
    done(work());
  };
  if (!commands::dispatch(commands::registered(), c, inline_spawn)) throw Failure{name + " not registered"};
  if (!ok) throw Failure{name + ": " + answer};
  return answer;
}

void run(const std::vector<std::string>& argv, const fs::path& home) {
  test::ChildProcess p;
  auto up = p.spawn(argv, {.env = {"HOME=" + home.string()}});
  if (!up) throw Failure{argv[0] + ": " + up.error()};
  auto code = p.wait_exit(std::chrono::minutes(30));
  if (!code || *code != 0) throw Failure{argv[0] + " failed: " + p.log_tail()};
}

std::string q(std::string_view s) { return json::quote(s); }

// What differs between the peers: the saved connection, how rclone reaches
// the same folder, and the other side's download.
struct Target {
  Connection connection;
  std::vector<std::string> rclone;  // rclone and its flags, up to the command
  std::string remote;               // rclone's name of the served folder
  int upload_folders = 0;
  const char* download_peer = "";
  std::function<std::vector<std::string>(const fs::path& out)> their_download;
  // rclone splits a big file into four ranged streams, each its own SFTP
  // session; a drive keeps one session, so one stream is also measured.
  const char* single_peer = nullptr;
  std::function<std::vector<std::string>(const fs::path& out)> their_single_download;
};

int measure(const Target& t, int rounds, const fs::path& work, const fs::path& home,
            const fs::path& served, const fs::path& payload, bool downloads_only) {
  if (!config::save_connections({t.connection})) {
    std::fprintf(stderr, "could not save the connection\n");
    return 1;
  }
  auto rclone = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = t.rclone;
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };
  const int uploads = t.upload_folders * kUploadPerFolder;
  enum { kBrowse, kUpload, kDownload, kSingleDownload, kCases };
  std::vector<double> theirs[kCases], ours[kCases];
  std::vector<double> growth_mib;
  try {
    std::printf("measuring (%d rounds, interleaved, medians)...\n", rounds);
    for (int r = 0; r < rounds; ++r) {
      // Who goes first alternates, so neither side always meets a cold cache.
      const bool theirs_first = r % 2 == 0;
      auto both = [&](const std::function<void()>& a, const std::function<void()>& b) {
        if (theirs_first) {
          a();
          b();
        } else {
          b();
          a();
        }
      };
      if (!downloads_only) {
      // browse: the listing as JSON on both sides.
      both([&] {
        theirs[kBrowse].push_back(seconds_of([&] { run(rclone({"lsjson", t.remote + "/listed"}), home); }));
      }, [&] {
        ours[kBrowse].push_back(seconds_of([&] {
          auto listed = call("browse", R"({"id":"bench","path":"/listed"})");
          if (listed.size() < kListed * 50) throw Failure{"short listing"};
        }));
      });

      // upload: the same folders into a fresh remote folder each.
      const std::string theirs_dir = "/rclone-" + std::to_string(r);
      const std::string ours_dir = "/ours-" + std::to_string(r);
      call("mkdir_entry", R"({"id":"bench","path":)" + q(ours_dir) + "}");
      both([&] {
        theirs[kUpload].push_back(seconds_of([&] {
          run(rclone({"copy", "--transfers", "1", payload.string(), t.remote + theirs_dir + "/payload"}), home);
        }));
      }, [&] {
        ours[kUpload].push_back(seconds_of([&] {
          auto count = call("upload_paths", R"({"id":"bench","destDir":)" + q(ours_dir) + R"(,"paths":[)" +
                                                q(payload.string()) + "]}");
          if (count != std::to_string(uploads)) throw Failure{"uploaded " + count};
        }));
      });
      fs::remove_all(served / theirs_dir.substr(1));
      fs::remove_all(served / ours_dir.substr(1));
      }

      // download: 1 GiB into a local file.
      const fs::path their_out = work / "theirs.bin";
      both([&] {
        theirs[kDownload].push_back(seconds_of([&] { run(t.their_download(their_out), home); }));
        if (fs::file_size(their_out) != kDownloadSize) throw Failure{"their download short"};
        fs::remove(their_out);
        if (!t.single_peer) return;
        theirs[kSingleDownload].push_back(seconds_of([&] { run(t.their_single_download(their_out), home); }));
        if (fs::file_size(their_out) != kDownloadSize) throw Failure{"their download short"};
        fs::remove(their_out);
      }, [&] {
        reset_peak();
        const long before = status_kib("VmRSS");
        std::string saved;
        ours[kDownload].push_back(
            seconds_of([&] { saved = call("download", R"({"id":"bench","cloudPath":"/big.bin"})"); }));
        growth_mib.push_back(static_cast<double>(status_kib("VmHWM") - before) / 1024.0);
        const fs::path got = home / "Downloads" / "big.bin";
        if (fs::file_size(got) != kDownloadSize) throw Failure{"download short: " + saved};
        fs::remove(got);
      });
    }
    const std::string names[kCases] = {
        "browse 10,000 entries / rclone lsjson",
        "upload_paths " + std::to_string(uploads) + " x 1 KiB / rclone copy",
        std::string("download 1 GiB / ") + t.download_peer,
        std::string("download 1 GiB / ") + (t.single_peer ? t.single_peer : "")};
    ours[kSingleDownload] = ours[kDownload];
    std::printf("\n%-44s %12s %12s %8s\n", "", "theirs (s)", "ours (s)", "ratio");
    for (int k = 0; k < kCases; ++k) {
      if (theirs[k].empty()) continue;
      const double a = median(theirs[k]), b = median(ours[k]);
      std::printf("%-44s %12.3f %12.3f %8.2f\n", names[k].c_str(), a, b, b / a);
    }
    std::printf("peak memory growth during download (median, MiB): %.1f (max %.1f)\n", median(growth_mib),
                *std::max_element(growth_mib.begin(), growth_mib.end()));
  } catch (const Failure& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string peer = argc > 2 ? argv[2] : "webdav";
  const bool sftp = peer == "sftp", ftp = peer == "ftp";
  const bool downloads_only = argc > 3 && std::string(argv[3]) == "download";
  const int upload_folders = sftp || ftp ? 20 : 100;
  const auto made = make_work_dir("vellora-files-bench");
  if (!made) return 1;
  const fs::path work = *made;
  const fs::path home = work / "home";
  const fs::path served = work / "served";
  const fs::path payload = work / "payload";
  fs::create_directories(home / "Downloads");
  fs::create_directories(home / "data");
  fs::create_directories(served / "listed");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("VELLORA_DATA_DIR", (home / "data").c_str(), 1);
  ::setenv("VELLORA_NO_KEYCHAIN", "", 1);
  ::setenv("TMPDIR", work.c_str(), 1);

  std::printf("preparing %d listed entries, %d files of 1 KiB in %d folders and one %llu MiB file...\n",
              kListed, upload_folders * kUploadPerFolder, upload_folders,
              static_cast<unsigned long long>(kDownloadSize >> 20));
  for (int i = 0; i < kListed; ++i)
    std::ofstream(served / "listed" / ("entry-" + std::to_string(i) + ".txt")) << "entry " << i << "\n";
  const std::string kib(1024, 'k');
  for (int d = 0; d < upload_folders; ++d) {
    fs::create_directories(payload / ("d" + std::to_string(d)));
    for (int f = 0; f < kUploadPerFolder; ++f)
      std::ofstream(payload / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".bin")) << kib;
  }
  write_random(served / "big.bin", kDownloadSize);
  const std::string rclone_conf = "--config=" + (work / "rclone.conf").string();
  std::ofstream(work / "rclone.conf");

  int status = 0;
  Target t;
  t.upload_folders = upload_folders;
  t.connection.id = "bench";
  t.connection.name = "Bench";
  if (sftp) {
    test::SshdPeer sshd;
    auto up = sshd.start();
    auto key = test::make_key(work / "keys", "id_ed25519", "ed25519");
    if (!up || !key || !sshd.authorize(key->pub)) {
      std::fprintf(stderr, "sshd did not start: %s\n", up ? "no key" : up.error().c_str());
      fs::remove_all(work);
      return 1;
    }
    sshd.hand_over(served);
    t.connection.type = ConnType::Sftp;
    t.connection.endpoint = "127.0.0.1";
    t.connection.fields["port"] = std::to_string(sshd.port());
    t.connection.fields["key"] = key->key.string();
    t.connection.access_key = sshd.user();
    t.connection.bucket = served.string();
    t.rclone = {"rclone", rclone_conf, "--sftp-host=127.0.0.1", "--sftp-port=" + std::to_string(sshd.port()),
                "--sftp-user=" + sshd.user(), "--sftp-key-file=" + key->key.string(),
                "--sftp-disable-hashcheck"};
    t.remote = ":sftp:" + served.string();
    t.download_peer = "rclone copyto";
    t.their_download = [&](const fs::path& out) {
      std::vector<std::string> argv = t.rclone;
      argv.insert(argv.end(), {"copyto", t.remote + "/big.bin", out.string()});
      return argv;
    };
    t.single_peer = "rclone copyto, 1 stream";
    t.their_single_download = [&](const fs::path& out) {
      std::vector<std::string> argv = t.their_download(out);
      argv.insert(argv.end() - 3, "--multi-thread-streams=1");
      return argv;
    };
    status = measure(t, rounds, work, home, served, payload, downloads_only);
  } else if (ftp) {
    test::VsftpdPeer vsftpd;
    auto port = vsftpd.start(served);
    if (!port) {
      std::fprintf(stderr, "vsftpd did not start: %s\n", port.error().c_str());
      fs::remove_all(work);
      return 1;
    }
    vsftpd.hand_over(served);
    t.connection.type = ConnType::Ftp;
    t.connection.endpoint = "ftp://127.0.0.1/";
    t.connection.fields["port"] = std::to_string(*port);
    t.connection.bucket = served.string();
    // vsftpd's anonymous login takes any password; rclone wants it obscured.
    const fs::path obscured = work / "obscured.txt";
    test::ChildProcess::Options o;
    o.log = obscured;
    if (test::run_program({"rclone", "obscure", "x"}, o) != 0) {
      std::fprintf(stderr, "rclone obscure failed\n");
      fs::remove_all(work);
      return 1;
    }
    std::ifstream obscured_in(obscured);
    std::string pass;
    std::getline(obscured_in, pass);
    t.rclone = {"rclone", rclone_conf, "--ftp-host=127.0.0.1", "--ftp-port=" + std::to_string(*port),
                "--ftp-user=anonymous", "--ftp-pass=" + pass};
    t.remote = ":ftp:" + served.string();
    t.download_peer = "rclone copyto";
    // In several ranged streams vsftpd answers a stream that stops at its
    // range's end with 426, and rclone fails the copy.
    t.their_download = [&](const fs::path& out) {
      std::vector<std::string> argv = t.rclone;
      argv.insert(argv.end(), {"copyto", "--multi-thread-streams=1", t.remote + "/big.bin", out.string()});
      return argv;
    };
    status = measure(t, rounds, work, home, served, payload, downloads_only);
  } else {
    test::ApachePeer apache;
    auto url = apache.start(served, "", "");
    if (!url) {
      std::fprintf(stderr, "apache did not start: %s\n", url.error().c_str());
      fs::remove_all(work);
      return 1;
    }
    apache.hand_over(served);
    t.connection.type = ConnType::Webdav;
    t.connection.endpoint = *url;
    t.rclone = {"rclone", rclone_conf, "--webdav-url=" + *url};
    t.remote = ":webdav:";
    t.download_peer = "curl";
    t.their_download = [&](const fs::path& out) {
      return std::vector<std::string>{"curl", "-sS", "-f", "-o", out.string(), *url + "/big.bin"};
    };
    status = measure(t, rounds, work, home, served, payload, downloads_only);
  }
  fs::remove_all(work);
  return status;
}
