#include "src/mount/dav_server.h"

#include "davserver/server.h"
#include "platform/call_bound.h"
#include "src/mount/request_log.h"

namespace vellora::mount {

namespace {

constexpr std::size_t kConnectionsPerCall = 4;

}  // namespace

std::expected<std::unique_ptr<DriveServer>, std::string> DriveServer::start(
    std::shared_ptr<dav::FileSystem> fs, std::string token, LogSink log) {
  dav::ServerOptions options;
  options.path_prefix = "/" + token;
  options.port = 0;
  options.ipv6 = true;
  // The drive's extension has at most kCallBound requests under way and a
  // few idle connections kept: it never fills the server, and other
  // clients (a file manager, rclone) find room beside it.
  options.max_connections = kConnectionsPerCall * platform::fp::kCallBound;
  // Without a request log no line is made: every request would pay for it.
  if (!log && dav_log_path()) log = [](std::string_view text) { dav_log(text); };
  if (log)
    options.on_event = [log = std::move(log), token](const dav::ServerEvent& e) {
      log(event_text(e, token));
    };
  auto server = dav::Server::start(std::move(fs), std::move(options));
  if (!server) return std::unexpected(server.error());
  return std::unique_ptr<DriveServer>(new DriveServer(std::move(*server), std::move(token)));
}

DriveServer::DriveServer(std::unique_ptr<dav::Server> server, std::string token)
    : server_(std::move(server)), token_(std::move(token)) {}

DriveServer::~DriveServer() { stop(); }

std::uint16_t DriveServer::port() const { return server_->port(); }
bool DriveServer::ipv6() const { return server_->ipv6(); }

std::string DriveServer::url() const {
  return "http://127.0.0.1:" + std::to_string(server_->port()) + "/" + token_ + "/";
}

void DriveServer::stop() { server_->stop(); }
void DriveServer::shutdown() { server_->shutdown(); }
std::size_t DriveServer::open_connections() const { return server_->open_connections(); }

}  // namespace vellora::mount
