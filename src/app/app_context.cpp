/*
 * Builds the application context and answers the page's requests from it. generate_context checks
 * the version and fills a Context, and web_context turns that into what the desktop framework
 * takes, with serve and service_allowed as its callbacks. A request then runs through serve, which
 * looks up the asset, derives its type from the path and gives HTML a policy listing that page's
 * script hashes. The assets are held by pointer throughout, so they must outlive both contexts and
 * the callbacks.
 */
#include "src/app/app_context.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>

#include "src/base/base64.h"

namespace vellora::app_context {

// The single quotes are part of the policy's hash syntax, so the result can go into script-src as
// it is. Only the len bytes written are encoded, 32 for SHA-256, not the whole buffer.
std::string script_hash(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return "'sha256-" +
         base64::encode(std::string_view(reinterpret_cast<const char*>(digest), len)) + "'";
}

std::string content_security_policy(const std::vector<std::string>& script_hashes) {
  std::string policy(kBasePolicy);
  if (script_hashes.empty()) return policy;
  const std::string directive = "script-src 'self'";
  std::string extra;
  for (const auto& h : script_hashes) extra += " " + h;
  // The hashes go in right behind 'self', before the semicolon that ends the directive: with one
  // hash it reads script-src 'self' 'sha256-...'; connect-src and so on. This relies on
  // kBasePolicy containing the directive text exactly, so change both together.
  auto at = policy.find(directive);
  policy.insert(at + directive.size(), extra);
  return policy;
}

std::string content_type_of(std::string_view path) {
  struct Kind {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html"},  {".js", "text/javascript"}, {".css", "text/css"},
      {".png", "image/png"},   {".svg", "image/svg+xml"},  {".json", "application/json"},
      {".ico", "image/x-icon"},
  };
  // Compares the end of the path, case included: "/index.html" gives text/html, while
  // "/INDEX.HTML" falls through to the generic type.
  for (const auto& k : kKinds)
    if (path.size() >= k.ext.size() && path.substr(path.size() - k.ext.size()) == k.ext)
      return std::string(k.type);
  return "application/octet-stream";
}

std::optional<platform::AssetResponse> serve(const Context& context, std::string_view path) {
  if (!context.assets) return std::nullopt;
  auto bytes = context.assets->get(path);
  if (!bytes) return std::nullopt;
  platform::AssetResponse r;
  r.content_type = content_type_of(path);
  r.body = std::move(*bytes);
  // The type string decides whether a policy is sent, so a page under an extension that doesn't
  // map to text/html would go out without one.
  if (r.content_type == "text/html")
    r.content_security_policy = content_security_policy(context.assets->page_hashes(path));
  return r;
}

const std::vector<std::string_view>& allowed_services() {
  // The framework services this desktop offers that the page may use: the
  // application's identity, events, the window title and the native dialogs.
  // Closing, hiding, showing or focusing windows, quitting and the updater's
  // own commands are not among them.
  static const std::vector<std::string_view> list = {
      "app|version",  "app|name",         "app|identifier", "event|listen",
      "event|unlisten", "event|emit",     "window|title",   "window|set_title",
      "dialog|open",  "dialog|save",      "dialog|message",
  };
  return list;
}

// Both names must match exactly. A window with another label gets no service at all, whatever the
// command.
bool service_allowed(std::string_view window_label, std::string_view service_command) {
  if (window_label != "main") return false;
  const auto& list = allowed_services();
  return std::find(list.begin(), list.end(), service_command) != list.end();
}

std::vector<std::uint8_t> window_icon_rgba() {
  constexpr int kSize = 32;
  constexpr int kSub = 4;  // samples per axis for smooth edges
  struct Circle {
    double x, y, r;
  };
  constexpr Circle kCloud[] = {{10.5, 19.0, 5.5}, {16.5, 14.0, 7.5}, {22.5, 19.0, 5.5}};
  auto in_cloud = [&](double x, double y) {
    for (const auto& c : kCloud)
      if ((x - c.x) * (x - c.x) + (y - c.y) * (y - c.y) <= c.r * c.r) return true;
    // This rectangle fills the gaps between the three circles and gives the cloud a flat base at y
    // 24.5, where the outer circles end (19.0 + 5.5).
    return x >= 10.5 && x <= 22.5 && y >= 14.0 && y <= 24.5;
  };
  auto in_arrow = [](double x, double y) {
    if (x >= 15.0 && x <= 18.0 && y >= 14.0 && y <= 21.5) return true;  // shaft
    // head: apex at (16.5, 9.5), base from 12 to 21 at y 14.5
    if (y < 9.5 || y > 14.5) return false;
    // The half width grows from 0 at the apex to 4.5 at the base; at y 12 it is 2.25, so the head
    // covers x 14.25 to 18.75.
    double half = (y - 9.5) * (4.5 / 5.0);
    return std::abs(x - 16.5) <= half;
  };
  std::vector<std::uint8_t> out(kSize * kSize * 4);
  for (int py = 0; py < kSize; ++py) {
    for (int px = 0; px < kSize; ++px) {
      double r = 0, g = 0, b = 0;
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          double x = px + (sx + 0.5) / kSub, y = py + (sy + 0.5) / kSub;
          double cr = 247, cg = 248, cb = 250;  // near-white ground
          if (in_cloud(x, y)) {
            // t shades from left to right and is clamped to keep the channels in range; at x 16 it
            // is 0.5, giving about (92.5, 92, 236). The arrow is tested only inside the cloud, so
            // it can never show on the ground.
            double t = std::clamp((x - 4.0) / 24.0, 0.0, 1.0);
            cr = 47 + t * (138 - 47);
            cg = 107 + t * (77 - 107);
            cb = 240 + t * (232 - 240);
            if (in_arrow(x, y)) cr = cg = cb = 255;
          }
          r += cr;
          g += cg;
          b += cb;
        }
      }
      const double n = kSub * kSub;
      std::uint8_t* p = &out[(py * kSize + px) * 4];
      p[0] = static_cast<std::uint8_t>(std::lround(r / n));
      p[1] = static_cast<std::uint8_t>(std::lround(g / n));
      p[2] = static_cast<std::uint8_t>(std::lround(b / n));
      p[3] = 255;
    }
  }
  return out;
}

std::expected<Context, std::string> generate_context(const Assets& assets, std::string_view version) {
  auto parsed = semver::parse(version);
  if (!parsed) return std::unexpected(parsed.error());
  Context c;
  c.product_name = std::string(kProductName);
  c.version = std::string(version);
  c.identifier = std::string(kIdentifier);
  c.main_window = platform::WindowConfig{"main", "index.html", "Connections", 960, 640, 760, 500};
  c.update_endpoints = {std::string(kUpdateEndpoint)};
  c.update_public_key = std::string(kUpdatePublicKey);
  c.package = PackageInfo{std::string(kProductName), *parsed, std::string(kDescription),
                          std::string(kPackageName)};
  c.window_icon = window_icon_rgba();
  // Only the address is kept; the caller keeps ownership of the assets.
  c.assets = &assets;
  return c;
}

platform::WebContext web_context(const Context& context) {
  platform::WebContext w;
  w.product_name = context.product_name;
  w.version = context.version;
  w.identifier = context.identifier;
  w.windows = {context.main_window};
  w.window_icon_rgba = context.window_icon;
  // The callback holds its own copy of the context, so the caller's may go away first, though not
  // the assets it points to.
  w.serve = [context](std::string_view path) { return serve(context, path); };
  w.allowed = service_allowed;
  return w;
}

}  // namespace vellora::app_context
