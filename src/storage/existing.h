// What an upload does with a file already at its path.
#pragma once

#include <cstdint>

namespace vellora::backend {

enum class Existing : std::uint8_t {
  replace,
  // Make only: where the provider can refuse in the same request that
  // writes (backend::refuses_existing), an item there fails the upload with
  // Error kind Exists, that item left whole and nothing of the upload left
  // behind. Elsewhere the file is replaced: the caller looks first.
  refuse,
};

}  // namespace vellora::backend
