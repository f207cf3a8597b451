// The built-in application context: identity, the window "main", the page's
// content security policy, the update settings, the window icon, the page's
// permissions and the embedded page assets, made once before the event loop.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/desktop.h"
#include "src/base/semver.h"

namespace vellora::app_context {

inline constexpr std::string_view kProductName = "Vellora";
inline constexpr std::string_view kVersion = VELLORA_VERSION;
inline constexpr std::string_view kIdentifier = "net.vellora.desktop";
inline constexpr std::string_view kDescription =
    "Vellora - mount cloud storage (S3, WebDAV and more) as a local drive";
inline constexpr std::string_view kPackageName = "vellora";
inline constexpr std::string_view kUpdateEndpoint =
    "https://updates.vellora.net/tools/vellora/latest.json";
// The minisign public key (base64 of the key file) every update is checked
// against; the updater plug-in gets the same text.
inline constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRUZBMTM1MEM1ODQyQzM5MQpSV1NSdzBKWUREV2g3"
    "K1R0OVB2RG9LdkQ0ZzNwSjdKTVpUdHl1K3Q0Y2ozNkp3dHN2dlk4bngyUQo=";
inline constexpr std::string_view kBasePolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; connect-src 'self'";

// The embedded page: files keyed by "/path", stored compressed.
class Assets {
 public:
  virtual ~Assets() = default;
  // The file's bytes (decompressed on every call), or none.
  virtual std::optional<std::string> get(std::string_view path) const = 0;
  // Every key with its stored (compressed) bytes.
  virtual std::vector<std::pair<std::string, std::string_view>> list() const = 0;
  // The page's own script hashes, then the global ones.
  virtual std::vector<std::string> page_hashes(std::string_view page) const = 0;
};

using SemVer = semver::SemVer;

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string description;
  std::string package_name;
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  platform::WindowConfig main_window;
  std::vector<std::string> update_endpoints;
  std::string update_public_key;
  PackageInfo package;
  std::vector<std::uint8_t> window_icon;  // 32x32 RGBA, rows top to bottom
  const Assets* assets = nullptr;
};

// Builds the context; an error for a version that is not a semantic version.
std::expected<Context, std::string> generate_context(const Assets& assets,
                                                     std::string_view version = kVersion);

// 'sha256-<base64 of the SHA-256 of bytes>'
std::string script_hash(std::string_view bytes);
// The policy with the hashes added to script-src.
std::string content_security_policy(const std::vector<std::string>& script_hashes);
std::string content_type_of(std::string_view path);

// One request of the page's origin: the bytes with their type, and the policy
// header on HTML pages; none when no asset has that key (compared exactly).
std::optional<platform::AssetResponse> serve(const Context& context, std::string_view path);

// The framework services the page of a window may call ("service|command").
bool service_allowed(std::string_view window_label, std::string_view service_command);
const std::vector<std::string_view>& allowed_services();

// What the desktop framework takes from the context.
platform::WebContext web_context(const Context& context);

// The application logo at 32x32 (cloud shaded blue to violet with an upward
// arrow on a near-white ground).
std::vector<std::uint8_t> window_icon_rgba();

}  // namespace vellora::app_context
