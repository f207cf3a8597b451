// The command bodies of each family, for the dispatcher's table, and the small
// answer helpers they share. Internal to src/commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// connections.cpp
Answer cmd_list_connections(const Args& args, const Call& call);
Answer cmd_save_connection(const Args& args, const Call& call);
Answer cmd_get_secret(const Args& args, const Call& call);
Answer cmd_get_field_secret(const Args& args, const Call& call);

// system.cpp
Answer cmd_open_path(const Args& args, const Call& call);

// connection_test.cpp
Answer cmd_test_connection(const Args& args, const Call& call);
Answer cmd_list_buckets(const Args& args, const Call& call);

// deletion.cpp
Answer cmd_delete_connection(const Args& args, const Call& call);

// updates.cpp
Answer cmd_check_for_updates(const Args& args, const Call& call);
Answer cmd_install_update(const Args& args, const Call& call);

}  // namespace vellora::commands
