// The base URLs of the web APIs that the OAuth providers talk to, in one
// process-wide table: the real services are built in; tests point them at
// their fakes for one scope (ScopedApiBases), as with http::ScopedTimeouts.
// Nothing reads them from the environment, so a user's setting can never
// send a token to another host.
#pragma once

#include <string>

namespace vellora::backend {

struct ApiBases {
  // OAuth consent pages and token endpoints (scheme and host, no path).
  std::string google_accounts = "https://accounts.google.com";
  std::string google_oauth = "https://oauth2.googleapis.com";
  std::string dropbox_web = "https://www.dropbox.com";
  std::string dropbox_api = "https://api.dropboxapi.com";
  std::string microsoft_login = "https://login.microsoftonline.com";
  std::string box_account = "https://account.box.com";
  std::string box_api_host = "https://api.box.com";
  // The storage APIs.
  std::string google_apis = "https://www.googleapis.com";  // + /drive/v3, /upload/drive/v3
  std::string dropbox_content = "https://content.dropboxapi.com";
  std::string graph = "https://graph.microsoft.com/v1.0";
  std::string box_upload = "https://upload.box.com";
  // pCloud's two regions (an account lives on one of them).
  std::string pcloud_us = "https://api.pcloud.com";
  std::string pcloud_eu = "https://eapi.pcloud.com";
};

// A copy of the table in force.
ApiBases api_bases();
void set_api_bases(const ApiBases& bases);

class ScopedApiBases {
 public:
  explicit ScopedApiBases(const ApiBases& b) : old_(api_bases()) { set_api_bases(b); }
  ~ScopedApiBases() { set_api_bases(old_); }
  ScopedApiBases(const ScopedApiBases&) = delete;
  ScopedApiBases& operator=(const ScopedApiBases&) = delete;

 private:
  ApiBases old_;
};

// Every base of the table replaced by `base` (one fake serving them all).
ApiBases all_at(const std::string& base);

}  // namespace vellora::backend
