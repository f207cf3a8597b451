// What becomes of a file whose upload failed, by the class of the failure.
// The class arises where the storage answers and reaches the presenter
// unchanged as one errno per class (fp::errno_of); this is the one table
// from that errno to the presenter's reaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellora::platform::fp::fuse {

enum class FailureClass : std::uint8_t {
  transient,    // the network, the server's 5xx, 408, 429, a full storage (EIO, EDQUOT, ...)
  folder_gone,  // the item or its folder is not there (404, 409: ENOENT, ENOTDIR)
  refused,      // access or the name refused (403: EACCES; 400, 414, 422: EINVAL, ...)
  credentials,  // the connection's sign-in refused (401, an expired token: EKEYREJECTED)
};

struct Reaction {
  FailureClass cls;
  // Failed tries of this class in a row before the copy goes to the
  // recovery folder; 0: never, the file is kept and tried again.
  int tries = 0;
  // The next try first finds the file's folder again by its place.
  bool find_by_place = false;
  // The pause before the next try grows with each failure (up to the last
  // retry's); otherwise the next try comes after the first retry's pause.
  bool growing_pause = true;
  // Why the copy was not sent, a sentence for the user's notice; empty for
  // the classes that are never given up.
  std::string_view reason;
};

FailureClass failure_class(int errnum);
const Reaction& reaction_to(int errnum);

// An upload failure that trying again will not mend: its sentence for the
// user, none for one that is kept and tried again.
std::optional<std::string> lasting_failure(int errnum);

}  // namespace vellora::platform::fp::fuse
