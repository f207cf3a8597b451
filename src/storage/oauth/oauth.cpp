#include "src/storage/oauth/oauth.h"

#include <nlohmann/json.hpp>

#include "src/base/json.h"
#include "src/base/text.h"

namespace vellora::oauth {

const OAuthProvider kDropbox{"Dropbox", "https://www.dropbox.com/oauth2/authorize",
                             "https://api.dropboxapi.com/oauth2/token",
                             "files.content.read files.content.write",
                             "&token_access_type=offline"};
const OAuthProvider kOnedrive{
    "OneDrive", "https://login.microsoftonline.com/consumers/oauth2/v2.0/authorize",
    "https://login.microsoftonline.com/consumers/oauth2/v2.0/token",
    "Files.ReadWrite offline_access", ""};
const OAuthProvider kGoogleDrive{"Google Drive", "https://accounts.google.com/o/oauth2/v2/auth",
                                 "https://oauth2.googleapis.com/token",
                                 "https://www.googleapis.com/auth/drive",
                                 "&access_type=offline&prompt=consent"};
const OAuthProvider kBox{"Box", "https://account.box.com/api/oauth2/authorize",
                         "https://api.box.com/oauth2/token", "file_downloads item_upload", ""};

namespace {

// Absent and null both leave an optional value out.
constexpr json::Field<Token> kTokenFields[] = {
    {"access_token", true,
     [](json::Reader& r, Token& t) { return json::store(r.string(), t.access_token); }},
    {"refresh_token", false,
     [](json::Reader& r, Token& t) {
       return json::unless_null(r, [&] { return json::store(r.string(), t.refresh_token); });
     }},
    {"expires_in", false,
     [](json::Reader& r, Token& t) {
       return json::unless_null(r, [&] { return json::store(r.u64(), t.expires_in); });
     }},
    {"scope", false,
     [](json::Reader& r, Token& t) {
       return json::unless_null(r, [&] { return json::store(r.string(), t.scope); });
     }},
    {"obtained_at", false,
     [](json::Reader& r, Token& t) {
       return json::unless_null(r, [&] { return json::store(r.u64(), t.obtained_at); });
     }},
};

}  // namespace

std::expected<Token, std::string> read_token(std::string_view text) {
  Token t;
  auto read = json::read_document(text, false, [&](json::Reader& r) {
    return json::read_record(r, "struct Token", kTokenFields, t, json::Reader::Form::map);
  });
  if (!read) return std::unexpected(read.error());
  return t;
}

Token parse_token(std::string_view text) {
  if (auto t = read_token(text); t && !vellora::text::trim(t->access_token).empty()) return *t;
  Token bare;
  bare.access_token = std::string(vellora::text::trim(text));
  return bare;
}

std::string token_json(const Token& t) {
  nlohmann::ordered_json j;
  j["access_token"] = t.access_token;
  j["refresh_token"] = t.refresh_token ? nlohmann::ordered_json(*t.refresh_token) : nullptr;
  j["expires_in"] = t.expires_in ? nlohmann::ordered_json(*t.expires_in) : nullptr;
  j["scope"] = t.scope ? nlohmann::ordered_json(*t.scope) : nullptr;
  j["obtained_at"] = t.obtained_at;
  return j.dump();
}

OAuthClient OAuthClient::create(const OAuthProvider& provider, std::string conn_id,
                                std::string_view client_id, std::string_view client_secret,
                                std::string_view stored_secret) {
  OAuthClient c;
  c.provider = &provider;
  c.conn_id = std::move(conn_id);
  c.client_id = std::string(vellora::text::trim(client_id));
  c.client_secret = std::string(vellora::text::trim(client_secret));
  c.token = std::make_shared<Cache>();
  c.token->token = parse_token(stored_secret);
  c.refresh_lock = std::make_shared<std::mutex>();
  c.http_client = http::client_with_timeout(http::timeouts().client_long);
  return c;
}

}  // namespace vellora::oauth
