// The pCloud provider: user name and password sign-in, a token kept with the
// region's API host it belongs to, and the JSON API methods behind the
// storage operations. The two regions' hosts come from the base-URL table.
//
// Everything here blocks the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "src/base/error.h"
#include "src/base/json.h"
#include "src/http/http.h"
#include "src/storage/entry.h"
#include "src/storage/http_helpers.h"

namespace vellora::pcloud {

inline constexpr std::string_view kProvider = "pCloud";

// Result codes with a meaning of their own.
inline constexpr std::int64_t kWrongRegion = 2321;
// The token is no longer accepted: sign in again.
bool token_refused(std::int64_t code);

// The signed-in state shared by all clones of one client. The mutex is held
// across a whole sign-in, so one runs at a time.
struct AuthSlot {
  std::mutex mu;
  std::string host;  // the API host the token belongs to
  std::optional<std::string> token;
};

struct PcloudClient {
  std::string api_base;  // as configured; a sign-in starts here
  std::string user;
  std::string password;
  std::string base_folder;  // "/" or "/Folder"
  std::shared_ptr<AuthSlot> auth = std::make_shared<AuthSlot>();
  http::Client http_client;
};

// The API base URL for a connection's endpoint text (the provider's web
// addresses map onto their regions' API hosts; anything else is used as
// written).
std::string api_base(std::string_view endpoint);

// The server path of a remote path under the base folder.
std::string full_path(std::string_view base_folder, std::string_view path);

// The other region's API host.
std::string other_region(std::string_view host);

// A server path split for uploadfile: (folder, name); the folder is "/" for
// a name at the top.
std::pair<std::string, std::string> split_upload_path(std::string_view full);

// The filename of the upload's Content-Disposition: carriage return, line
// feed and double quote each as "_".
std::string disposition_name(std::string_view name);

// Error::api {"pCloud", code (0 from 65536 up), "{text} (code {code})"}.
Error api_error(std::int64_t code, std::string_view text);

// A non-zero result of an answer.
struct Refusal {
  std::int64_t code = 0;
  std::string text;
};
using Answer = std::variant<json::Value, Refusal>;

// The answer of an API method: status, JSON and its "result".
Result<Answer> parse_answer(http::Response answer);

// The link of a getfilelink answer: "https://{hosts[0]}{path}".
Result<std::string> link_of(const json::Value& answer);

// The client's (host, token), signing in when forced or when there is none.
Result<std::pair<std::string, std::string>> login(const PcloudClient& c, bool force);

// An API method with the token and the given form parameters, signing in
// again once when the token is refused.
Result<json::Value> call(const PcloudClient& c, std::string_view method,
                         const std::vector<std::pair<std::string, std::string>>& parameters);

Result<std::vector<Entry>> list_folder(const PcloudClient& c, std::string_view path);
Result<std::string> download_link(const PcloudClient& c, std::string_view path);
Result<std::string> read(const PcloudClient& c, std::string_view path, std::optional<std::uint64_t> cap);
// Streams the file, or only options.range of it (a Range request to the file link), as
// options say (backend::fetch): the byte count.
Result<std::uint64_t> fetch(const PcloudClient& c, std::string_view path, const std::string& local_path,
                            const backend::DownloadOptions& options = {});
Result<void> upload_file(const PcloudClient& c, std::string_view path, const std::string& local_path);
Result<void> write(const PcloudClient& c, std::string_view path, std::string_view bytes);
Result<void> mkdir(const PcloudClient& c, std::string_view path);
Result<void> remove(const PcloudClient& c, std::string_view path, bool is_dir);
// The folder names at the account's top, in listing order.
Result<std::vector<std::string>> list_buckets(const PcloudClient& c);

}  // namespace vellora::pcloud
