// A headless Vellora for the two-machine tests: the application's command
// table and sync service without a window. It takes one request per line on
// standard input and answers each with one line of JSON on standard output:
//
//   call <command> <arguments>   the command through the dispatcher;
//                                {"ok":true,"answer":..} or {"ok":false,"error":..}
//   save <{"conn":{..},"secret":".."}>
//                                saves a connection as the connection commands
//                                do: times stamped, the secret (when given)
//                                stored, the sync service told (command 1)
//   delete <id>                  delete_connection: tombstone and command 1
//   known_host <line>            appends a line to the application's
//                                known_hosts file and tells the sync service
//   state                        {"connections":[..],"secrets":{id:..},
//                                 "tombstones":{..},"known_hosts":"..",
//                                 "status":{..},"events":{name:count}}
//   quit
//
// The environment decides the rest: HOME, VELLORA_DATA_DIR, VELLORA_SYNC_URL,
// VELLORA_DEVICE_NAME, and VELLORA_NO_KEYCHAIN or a session bus with a
// keyring.
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/desktop.h"
#include "src/base/runtime.h"
#include "src/commands/account_sync.h"
#include "src/commands/commands.h"
#include "src/config/config.h"
#include "src/config/secrets.h"
#include "src/storage/sftp/host_keys.h"
#include "src/sync/account.h"
#include "src/sync/sync.h"

namespace vellora {
namespace {

using nlohmann::json;

class HeadlessApp final : public platform::App {
 public:
  platform::Window* window(std::string_view) override { return nullptr; }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  platform::DesktopStatus run_on_main_thread(std::function<void()> job) override {
    // No event loop here: the job runs at once on the caller's thread.
    job();
    return {};
  }
  platform::DesktopStatus set_menu(const platform::MenuBar&) override { return {}; }
  void on_menu_event(std::function<void(App&, std::string_view)>) override {}
  void show_about_panel(const std::optional<platform::AboutPanel>&) override {}
  void emit(std::string_view event, std::string) override {
    std::lock_guard lock(mu_);
    ++events_[std::string(event)];
  }
  void request_exit() override {}
  void request_restart(std::string) override {}

  json events() {
    std::lock_guard lock(mu_);
    return json(events_);
  }

 private:
  std::thread::id main_ = std::this_thread::get_id();
  std::mutex mu_;
  std::map<std::string, int> events_;
};

json parse_or_null(const std::string& text) {
  auto v = json::parse(text, nullptr, false);
  return v.is_discarded() ? json() : v;
}

// One command through the real table; waits for a task's answer.
json call(const std::string& name, const std::string& args) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<bool, std::string>> reply;
  platform::InvokeCall c;
  c.name = name;
  c.args_json = args.empty() ? "{}" : args;
  c.window_label = "main";
  c.respond = [&](bool ok, std::string text) {
    std::lock_guard lock(mu);
    reply.emplace(ok, std::move(text));
    cv.notify_all();
  };
  static const commands::TaskSpawner spawn = commands::runtime_spawner();
  if (!commands::dispatch(commands::registered(), c, spawn))
    return {{"ok", false}, {"error", "no command " + name}};
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return reply.has_value(); });
  return {{"ok", reply->first}, {reply->first ? "answer" : "error", parse_or_null(reply->second)}};
}

json failed(const std::string& why) { return {{"ok", false}, {"error", why}}; }

json save(const std::string& request) {
  const json r = parse_or_null(request);
  if (!r.is_object() || !r.contains("conn")) return failed("save wants {\"conn\":..}");
  auto conn = Connection::deserialize(r["conn"].dump());
  if (!conn) return failed(conn.error());
  // The record's own time is stamped by the store.
  const std::string now = sync::now_rfc3339(std::chrono::system_clock::now());
  if (r.contains("secret") && r["secret"].is_string()) {
    if (auto stored = config::secret_set(conn->id, r["secret"].get<std::string>()); !stored)
      return failed(stored.error());
    conn->secret_updated_at = now;
  } else {
    // Keeps the secret's time of the record it replaces.
    if (auto list = config::load_connections())
      for (const auto& old : *list)
        if (old.id == conn->id) conn->secret_updated_at = old.secret_updated_at;
  }
  if (auto saved = config::save_connection(std::move(*conn)); !saved) return failed(saved.error());
  commands::tell_sync(sync::SyncCommand::ConnectionsChanged);
  return {{"ok", true}, {"answer", nullptr}};
}

json known_host(const std::string& line) {
  {
    std::lock_guard lock(config::config_lock());
    std::ofstream out(sftp::app_known_hosts(), std::ios::app);
    out << line << '\n';
    if (!out) return failed("cannot write known_hosts");
  }
  commands::tell_sync(sync::SyncCommand::ConnectionsChanged);
  return {{"ok", true}, {"answer", nullptr}};
}

json state(HeadlessApp& app) {
  json out = json::object();
  json conns = json::array();
  json secrets = json::object();
  if (auto list = config::load_connections()) {
    for (const auto& c : *list) {
      conns.push_back(json::parse(c.to_json().dump()));
      auto s = config::secret_get(c.id);
      secrets[c.id] = s && *s ? json(**s) : json();
    }
  }
  out["connections"] = conns;
  out["secrets"] = secrets;
  out["tombstones"] = json(config::load_tombstones());
  std::ifstream in(sftp::app_known_hosts());
  out["known_hosts"] = std::string(std::istreambuf_iterator<char>(in), {});
  out["status"] = parse_or_null(sync::account_status().to_json());
  out["events"] = app.events();
  return {{"ok", true}, {"answer", out}};
}

int run() {
  HeadlessApp app;
  runtime::start();
  sync::start(&app, commands::sync_drives());
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    json answer;
    {
      if (verb == "quit") break;
      if (verb == "call") {
        const auto split = rest.find(' ');
        answer = call(rest.substr(0, split), split == std::string::npos ? "" : rest.substr(split + 1));
      } else if (verb == "save") {
        answer = save(rest);
      } else if (verb == "delete") {
        answer = call("delete_connection", json({{"id", rest}}).dump());
      } else if (verb == "known_host") {
        answer = known_host(rest);
      } else if (verb == "state") {
        answer = state(app);
      } else {
        answer = failed("unknown verb " + verb);
      }
    }
    std::cout << answer.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
  }
  return 0;
}

}  // namespace
}  // namespace vellora

int main() { return vellora::run(); }
