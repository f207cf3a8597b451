#include "platform/fuse/failure_class.h"

#include <array>
#include <cerrno>

namespace vellora::platform::fp::fuse {

namespace {

// The folder gone: tried once more with the folder found by its place (it
// may be known by another identifier now), then kept for the user. Refused:
// kept for the user at once. Credentials: kept for as long as it takes, the
// window asking the user to sign in again.
constexpr std::array kReactions = {
    Reaction{FailureClass::transient, 0, false, true, {}},
    Reaction{FailureClass::folder_gone, 2, true, false, "its folder no longer exists on the server"},
    Reaction{FailureClass::refused, 1, false, false, "the server refused access"},
    Reaction{FailureClass::credentials, 0, false, true, {}},
};
constexpr Reaction kNameRefused{FailureClass::refused, 1, false, false, "the server refused the name"};
// Found again by its place, where another file is now: never written over.
constexpr Reaction kNameTaken{FailureClass::refused, 1, false, false,
                              "another file has its place on the server now"};
// Found again by its place, where the file no longer is: never made again.
constexpr Reaction kRemoved{FailureClass::refused, 1, false, false, "it was removed or moved on the server"};

}  // namespace

FailureClass failure_class(int errnum) { return reaction_to(errnum).cls; }

const Reaction& reaction_to(int errnum) {
  switch (errnum) {
    case ENOENT:
    case ENOTDIR: return kReactions[1];
    case EACCES:
    case EPERM: return kReactions[2];
    case EINVAL:
    case EILSEQ:
    case ENAMETOOLONG: return kNameRefused;
    case EEXIST: return kNameTaken;
    case ESTALE: return kRemoved;
    case EKEYREJECTED:
    case EKEYEXPIRED: return kReactions[3];
    default: return kReactions[0];
  }
}

std::optional<std::string> lasting_failure(int errnum) {
  const Reaction& r = reaction_to(errnum);
  if (r.tries == 0) return std::nullopt;
  return std::string(r.reason);
}

}  // namespace vellora::platform::fp::fuse
