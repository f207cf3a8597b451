// Keystone v3 password sign-in of a Swift connection: the request body, the
// walk through the service catalog to the object-store URL, and the shared
// token state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/json.h"

#include "src/base/error.h"
#include "src/storage/swift/swift.h"

namespace vellora::swift {

// Every Swift error of status or catalog names this provider.
inline constexpr std::string_view kProvider = "OpenStack";
inline constexpr std::string_view kNoEndpoint =
    "no object-store endpoint found in the Keystone service catalog";

// The compact JSON body of POST /v3/auth/tokens, members in byte order of
// their names; "domain" objects only for non-empty domains, "scope" and its
// "project" always.
std::string keystone_body(const SwiftClient& client);

// The index of the first endpoint whose "interface" is "public" or missing
// and, when the region must match, whose "region" is missing or equal to
// `region`. Entries that are not objects count as having neither.
std::optional<std::size_t> pick_endpoint(const json::Value& endpoints, bool region_must_match,
                                         std::string_view region);

// The object-store URL (trailing "/" removed) of a Keystone answer body:
// the first service of "token"/"catalog" (an array of services, or an
// object with a "services" array) of type "object-store" (or named like
// "swift") with a usable public endpoint, preferring `region`. Error::parse for a body that
// is not JSON, the catalog error (Error::api, status 0) otherwise.
Result<std::string> catalog_url(std::string_view body, std::string_view region);

// The value of an "X-Subject-Token" that is visible ASCII (and tab) only.
std::optional<std::string> usable_token(std::optional<std::string_view> header);

// Signs in when the token or the storage URL is unset; nothing is sent
// when both are set.
Result<void> authenticate(const SwiftClient& client);

}  // namespace vellora::swift
