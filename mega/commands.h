// The API's command objects, the answer record of each command, and the
// records of the event channel, with the writer of one command and the reader
// of one answer element.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mega/error.h"
#include "mega/json.h"

namespace vellora::mega {

// A node's kind; 5..255 are held as Unknown (written back as 255).
enum class NodeKind : std::uint8_t { File = 0, Folder = 1, Root = 2, Inbox = 3, Trash = 4, Unknown = 255 };

// ---- commands ----

struct NodeObject {  // the one node of "p"
  NodeKind t = NodeKind::File;
  std::string a, k, h;
  std::optional<std::string> fa;
};

namespace cmd {
struct PreLogin { std::string user; };                                       // "us0"
struct Login {                                                               // "us"
  std::optional<std::string> user, uh, sek, si, mfa;
};
struct Logout {};                                                            // "sml"
struct UserInfo { std::optional<std::int32_t> v; };                          // "ug"
struct SessionList { std::optional<std::int32_t> x; };                       // "usl"
struct KillSessions {                                                        // "usr"
  std::optional<std::int32_t> ko;
  std::vector<std::string> s;
};
struct UserAttributes { std::string u, ua; std::int32_t v = 0; };            // "uga"
struct Quota { std::int32_t xfer = 0, strg = 0; };                           // "uq"
struct FetchNodes { std::int32_t c = 0; std::optional<std::int32_t> r; };    // "f"
struct Download {                                                            // "g"
  std::int32_t g = 0, ssl = 0;
  std::optional<std::string> p, n;
};
struct Upload { std::uint64_t s = 0; std::int32_t ssl = 0; };                // "u"
struct UploadComplete {                                                      // "p"
  std::string t;
  NodeObject n;
  std::optional<std::string> i;
};
struct SetFileAttributes {                                                   // "a"
  std::string attr;
  std::optional<std::string> key;
  std::string n, i;
};
struct Move { std::string n, t, i; };                                        // "m"
struct Delete { std::string n, i; };                                         // "d"
struct UploadFileAttributes {                                                // "ufa"
  std::optional<std::string> h, fah;
  std::optional<std::uint64_t> s;
  std::int32_t ssl = 0;
  std::optional<std::int32_t> r;
};
struct PutFileAttributes { std::string n, fa; };                             // "pfa"
}  // namespace cmd

using Request =
    std::variant<cmd::PreLogin, cmd::Login, cmd::Logout, cmd::UserInfo, cmd::SessionList,
                 cmd::KillSessions, cmd::UserAttributes, cmd::Quota, cmd::FetchNodes, cmd::Download,
                 cmd::Upload, cmd::UploadComplete, cmd::SetFileAttributes, cmd::Move, cmd::Delete,
                 cmd::UploadFileAttributes, cmd::PutFileAttributes>;

// The command's tag ("us0", "f", ...).
std::string_view request_tag(const Request& r);

// ---- answers ----

struct PreLoginResponse {
  std::int32_t v = 0;
  std::optional<std::string> s;
};
struct LoginResponse {
  std::int32_t ach = 0;
  std::optional<std::string> csid, k, sek;
  std::string privk, u;
};
struct UserInfoResponse {
  std::string u;
  std::int32_t s = 0;
  std::string email, firstname, lastname;
  std::optional<std::string> country, birthday, birthmonth, birthyear;
  std::string name, k;
  std::int32_t c = 0;
  std::string pubk, privk;
  std::optional<std::string> terms;
  std::string ts;
};
struct SessionInfo {
  std::int64_t timestamp = 0, mru = 0;
  std::string user_agent, ip, country;
  std::int32_t current = 0;
  std::string id;
  std::int32_t alive = 0;
};
struct UserAttributesResponse {
  std::string v, av;
  std::map<std::string, json::Value> attributes;  // every other key
};
struct QuotaResponse {
  std::uint64_t mstrg = 0, cstrg = 0;
  std::map<std::string, std::vector<std::uint64_t>> cstrgn;
};
struct FileNode {
  NodeKind t = NodeKind::File;
  std::string a;
  std::optional<std::string> fa;
  std::string h, p;
  std::int64_t ts = 0;
  std::string u;
  std::optional<std::string> k, su, sk;
  std::optional<std::uint64_t> s;
};
struct FileMetadata { std::string h, ha, k; };
struct FileS { std::string h, u; };
struct FileUser {
  std::string u;
  std::int32_t c = 0;
  std::string m;
};
struct FetchNodesResponse {
  std::vector<FileNode> f;
  std::optional<std::vector<FileMetadata>> ok;
  std::optional<std::vector<FileS>> s;
  std::optional<std::vector<FileUser>> u;
  std::string sn;
};
struct DownloadResponse {
  std::string g;
  std::uint64_t s = 0;
  std::string at;
  std::optional<ErrorCode> e;
};
struct UploadResponse { std::string p; };
struct UploadCompleteResponse { std::vector<FileNode> f; };
struct UploadFileAttributesResponse { std::string p; };
struct LogoutResponse {};
struct KillSessionsResponse {};
struct SetFileAttributesResponse {};
struct MoveResponse {};
struct DeleteResponse {};
struct PutFileAttributesResponse { std::string text; };

using Response =
    std::variant<ErrorCode, PreLoginResponse, LoginResponse, LogoutResponse, UserInfoResponse,
                 std::vector<SessionInfo>, KillSessionsResponse, UserAttributesResponse, QuotaResponse,
                 FetchNodesResponse, DownloadResponse, UploadResponse, UploadCompleteResponse,
                 SetFileAttributesResponse, MoveResponse, DeleteResponse,
                 UploadFileAttributesResponse, PutFileAttributesResponse>;

// ---- event channel ----

struct EventNodes { std::vector<FileNode> f; };
namespace event {
struct NewNodes { std::optional<std::string> i; std::string ou; EventNodes t; };  // "t"
struct Update {                                                                   // "u"
  std::optional<std::string> i;
  std::string n, u, at;
  std::int64_t ts = 0;
};
struct Deletion {                                                                 // "d"
  std::optional<std::string> i;
  std::string n;
  std::optional<std::int32_t> m;
  std::string ou;
};
struct Unknown {};
}  // namespace event
using EventResponse = std::variant<event::NewNodes, event::Update, event::Deletion, event::Unknown>;

struct EventBatchResponseReady {
  std::vector<EventResponse> a;
  std::string sn;
};
struct EventBatchResponseWait { std::string w; };
using EventBatchResponse = std::variant<EventBatchResponseReady, EventBatchResponseWait>;

// ---- writing and reading ----

// The batch writer's state: the output and whether the next command is the first.
struct BatchWriter {
  std::string out;
  bool first = true;
};
// Writes "," unless first, then the command object.
void serialize_requests(BatchWriter& w, const Request& r);
// The whole batch as one compact JSON array.
std::string serialize_batch(const std::vector<Request>& requests);

// One answer element for its command. Reading errors are JsonError.
Result<Response> parse_responses(const Request& r, const json::Value& answer);
// One node record (also what events carry).
Result<FileNode> parse_file_node(const json::Value& v);
// An event channel answer.
Result<EventBatchResponse> parse_event_batch(std::string_view text);

// An ErrorCode read from a JSON value: an integer in -128..127.
Result<ErrorCode> parse_error_code(const json::Value& v);

}  // namespace vellora::mega
