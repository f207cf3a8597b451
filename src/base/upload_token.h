// How a client of the drive's WebDAV server stops one of its own PUTs once
// the server has its whole body: the PUT names itself with a random token,
// and a request on another connection names that token. The server then
// stops the PUT's upload to the storage behind it, and the PUT answers
// kUploadCancelledStatus when nothing of it was stored (the stored file is
// as it was), else its real outcome.
#pragma once

#include <string>
#include <string_view>

namespace vellora::upload_token {

// On the PUT: the token that names it.
inline constexpr std::string_view kHeader = "x-upload-token";
// On the cancel, a POST of the PUT's own path: the token of the PUT to stop.
inline constexpr std::string_view kCancelHeader = "x-cancel-upload";
// The PUT's answer when its upload was stopped before it stored anything.
inline constexpr int kCancelledStatus = 499;

// 32 lower-case hex digits from the system's entropy source.
std::string make();
// True for a token make() could have made.
bool valid(std::string_view token);

}  // namespace vellora::upload_token
