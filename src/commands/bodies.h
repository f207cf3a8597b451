// The command bodies of each family, for the dispatcher's table, and the small
// answer helpers they share. Internal to src/commands.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/appgroup/notices.h"
#include "src/base/json.h"
#include "src/commands/commands.h"

namespace vellora::commands {

using Call = platform::InvokeCall;

inline Answer fail(std::string_view sentence) { return std::unexpected(json::quote(sentence)); }

inline std::string string_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + json::quote(items[i]);
  return out + "]";
}

// The "id" and path arguments that the file commands begin with, in this order.
struct IdPath {
  std::string id;
  std::string path;
};
inline std::expected<IdPath, std::string> id_and_path(const Args& args, std::string_view path_key = "path") {
  auto id = args.text("id");
  if (!id) return std::unexpected(id.error());
  auto path = args.text(path_key);
  if (!path) return std::unexpected(path.error());
  return IdPath{std::move(*id), std::move(*path)};
}

// The shape of the commands that change a connection's files: the operation
// on a fresh client, then the drive signal, only after success (files.cpp).
Answer change(const std::string& id, const std::function<Result<void>(const Backend&)>& op);

// connections.cpp
Answer cmd_list_connections(const Args& args, const Call& call);
Answer cmd_save_connection(const Args& args, const Call& call);
Answer cmd_get_secret(const Args& args, const Call& call);
Answer cmd_get_field_secret(const Args& args, const Call& call);

// system.cpp
Answer cmd_open_path(const Args& args, const Call& call);
// Shows a kept file (or, without one, the folder) of the recovery folder
// in the file manager; nothing outside it.
Answer cmd_reveal_recovered(const Args& args, const Call& call);

// host_reports.cpp
// The notices as the page takes them: [{"drive","path","reason","saved"}, ...].
std::string notices_json(const std::vector<appgroup::Notice>& notices);
// The notices not shown yet, which are then shown.
Answer cmd_take_notices(const Args& args, const Call& call);
// {"<drive id>": count, ...} of the drives with uploads still to send.
Answer cmd_pending_uploads(const Args& args, const Call& call);
// Quits without asking again (the user chose about the pending uploads).
Answer cmd_quit_app(const Args& args, const Call& call);
Answer cmd_quit_question_shown(const Args& args, const Call& call);

// connection_test.cpp
Answer cmd_test_connection(const Args& args, const Call& call);
Answer cmd_list_buckets(const Args& args, const Call& call);

// deletion.cpp
Answer cmd_delete_connection(const Args& args, const Call& call);

// files.cpp
Answer cmd_browse(const Args& args, const Call& call);
Answer cmd_read_file(const Args& args, const Call& call);
Answer cmd_read_text(const Args& args, const Call& call);
Answer cmd_write_text(const Args& args, const Call& call);
Answer cmd_mkdir_entry(const Args& args, const Call& call);
Answer cmd_remove_entry(const Args& args, const Call& call);

// transfers.cpp
// The local name for a downloaded remote path: its last part, or "download"
// when that is empty or could not name a file here.
std::string download_name(std::string_view cloud_path);
Answer cmd_download(const Args& args, const Call& call);
Answer cmd_upload(const Args& args, const Call& call);
Answer cmd_upload_paths(const Args& args, const Call& call);

// dragout.cpp
Answer cmd_drag_out(const Args& args, const Call& call);

// updates.cpp
Answer cmd_check_for_updates(const Args& args, const Call& call);
Answer cmd_install_update(const Args& args, const Call& call);

}  // namespace vellora::commands
