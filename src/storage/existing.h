// What an upload does with a file already at its path.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "src/base/error.h"

namespace vellora::backend {

enum class Existing : std::uint8_t {
  replace,
  // Make only: where the provider can refuse in the same request that
  // writes (backend::refuses_existing), an item there fails the upload with
  // Error kind Exists, that item left whole and nothing of the upload left
  // behind. Elsewhere the file is replaced: the caller looks first.
  refuse,
};

// A making's failure as the provider answers a taken name (that status, and
// where given the marker in the body) becomes kind Exists; any other failure
// stays as it is.
inline Error taken_as_exists(Error e, Existing existing, std::uint16_t status, std::string_view marker = {}) {
  if (existing == Existing::refuse && e.status == status &&
      (marker.empty() || e.text.find(marker) != std::string::npos))
    return std::move(e).with_kind(Error::Kind::Exists);
  return e;
}

}  // namespace vellora::backend
