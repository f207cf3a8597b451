// The application context (identity, window, policy, serving, permissions)
// and the page bridge's URL and message rules.
#include <gtest/gtest.h>

#include <map>

#include "platform/webview_bridge.h"
#include "src/app/app_context.h"

namespace vellora::app_context {
namespace {

// Assets held in the clear; the embedded table is checked with the program.
class PlainAssets final : public Assets {
 public:
  // The transparent comparator lets get() look up a string_view without building a string first.
  // Keys carry a leading slash, as in "/index.html".
  std::map<std::string, std::string, std::less<>> files;
  std::vector<std::string> global_hashes;
  std::optional<std::string> get(std::string_view path) const override {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  // The views point into the values of files, so they hold only while those entries stay
  // unchanged.
  std::vector<std::pair<std::string, std::string_view>> list() const override {
    std::vector<std::pair<std::string, std::string_view>> out;
    for (const auto& [k, v] : files) out.emplace_back(k, v);
    return out;
  }
  // The page asked for is ignored: whatever a test puts in global_hashes applies to any page.
  std::vector<std::string> page_hashes(std::string_view) const override { return global_hashes; }
};

TEST(SemVer, AcceptsVersionsAndRefusesTheRest) {
  auto v = semver::parse("1.3.3");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 3u);
  EXPECT_EQ(v->patch, 3u);
  auto pre = semver::parse("2.0.0-rc.1+build.7");
  ASSERT_TRUE(pre.has_value());
  // The pre-release part ends at the plus sign, and neither separator is kept in the fields.
  EXPECT_EQ(pre->pre, "rc.1");
  EXPECT_EQ(pre->build, "build.7");
  // Each text breaks one rule: too few or too many numbers, a leading zero, a letter for a number,
  // an empty suffix or an empty part between dots, or a stray character before or after the
  // version.
  for (const char* bad : {"", "1", "1.3", "1.3.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+",
                          "1.2.3-a..b", "v1.2.3", "1.2.3 ", "-1.2.3"})
    EXPECT_FALSE(semver::parse(bad).has_value()) << bad;
}

TEST(Context, IdentityWindowAndUpdates) {
  PlainAssets assets;
  auto c = generate_context(assets);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->product_name, "Vellora");
  EXPECT_EQ(c->version, "1.3.3");
  EXPECT_EQ(c->identifier, "net.vellora.desktop");
  EXPECT_EQ(c->main_window.label, "main");
  EXPECT_EQ(c->main_window.page, "index.html");
  EXPECT_EQ(c->main_window.title, "Connections");
  EXPECT_EQ(c->main_window.width, 960);
  EXPECT_EQ(c->main_window.height, 640);
  EXPECT_EQ(c->main_window.min_width, 760);
  EXPECT_EQ(c->main_window.min_height, 500);
  // An assertion that ends the test, because the lines below index the first endpoint.
  ASSERT_EQ(c->update_endpoints.size(), 1u);
  EXPECT_TRUE(c->update_endpoints[0].starts_with("https://"));
  EXPECT_TRUE(c->update_endpoints[0].ends_with("/tools/vellora/latest.json"));
  // The key is Base64 text: 152 characters are 38 groups of four, which hold 112 to 114 bytes
  // depending on the padding.
  EXPECT_EQ(c->update_public_key.size(), 152u);
  EXPECT_EQ(c->package.name, "Vellora");
  EXPECT_EQ(c->package.package_name, "vellora");
  EXPECT_EQ(c->package.description,
            "Vellora - mount cloud storage (S3, WebDAV and more) as a local drive");
}

TEST(Context, AVersionThatIsNotSemanticFails) {
  PlainAssets assets;
  // The second argument takes the place of the built-in version; with only two numbers it fails to
  // parse, and the error repeats it as given.
  auto c = generate_context(assets, "1.3");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), "not a semantic version: 1.3");
}

TEST(Context, WindowIconIsAnOpaqueThirtyTwoPixelSquare) {
  auto icon = window_icon_rgba();
  // 32 x 32 pixels of four bytes each make 4096. The loop and the arrow index below rely on this
  // size.
  ASSERT_EQ(icon.size(), 4096u);
  bool blue = false, white_arrow = false;
  // Steps pixel by pixel. Every alpha byte must be 255, while a single pixel with high blue and
  // low red is enough to set blue.
  for (std::size_t i = 0; i < icon.size(); i += 4) {
    EXPECT_EQ(icon[i + 3], 255);
    if (icon[i + 2] > 200 && icon[i] < 120) blue = true;
  }
  // Row 18, column 16: 18 * 32 + 16 is pixel 592, and four bytes per pixel make this byte 2368.
  const std::size_t arrow = (18 * 32 + 16) * 4;  // inside the shaft
  white_arrow = icon[arrow] == 255 && icon[arrow + 1] == 255 && icon[arrow + 2] == 255;
  EXPECT_TRUE(blue);
  EXPECT_TRUE(white_arrow);
}

TEST(Policy, ScriptHashesJoinScriptSrc) {
  EXPECT_EQ(content_security_policy({}), std::string(kBasePolicy));
  // The hashes follow 'self' in the order given, inside script-src and before its semicolon; the
  // other directives keep their text. With no hashes, the base policy comes back unchanged.
  EXPECT_EQ(content_security_policy({"'sha256-AAA='", "'sha256-BBB='"}),
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self' 'sha256-AAA=' 'sha256-BBB='; connect-src 'self'");
  // SHA-256 of the empty text.
  EXPECT_EQ(script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

TEST(Serving, TypesPolicyAndExactKeys) {
  PlainAssets assets;
  assets.files = {{"/index.html", "<html>"}, {"/app.js", "1"}, {"/styles.css", "a{}"},
                  {"/icons/logo.png", "PNG"}};
  // The hash of the body of /app.js goes in through the assets and must come out in the policy of
  // the page served below.
  assets.global_hashes = {script_hash("1")};
  auto c = generate_context(assets);
  ASSERT_TRUE(c.has_value());

  auto page = serve(*c, "/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->content_type, "text/html");
  EXPECT_EQ(page->body, "<html>");
  // The semicolon in the searched text shows that this hash is the last source in script-src, so
  // nothing else was added after it.
  EXPECT_NE(page->content_security_policy.find("script-src 'self' " + script_hash("1") + ";"),
            std::string::npos);

  const std::pair<const char*, const char*> types[] = {
      {"/app.js", "text/javascript"}, {"/styles.css", "text/css"}, {"/icons/logo.png", "image/png"}};
  for (auto [path, type] : types) {
    auto r = serve(*c, path);
    ASSERT_TRUE(r.has_value()) << path;
    EXPECT_EQ(r->content_type, type);
    // Only the HTML page carries a policy; for scripts, styles and images the field stays empty.
    EXPECT_TRUE(r->content_security_policy.empty()) << path;
  }
  // Keys must match exactly: another letter case, a lost leading slash or an empty path finds
  // nothing, and there is no fallback to the index page.
  for (const char* missing : {"/Index.html", "/icons/LOGO.png", "/icons/none.png", "index.html", ""})
    EXPECT_FALSE(serve(*c, missing).has_value()) << missing;
}

TEST(Permissions, TheMainWindowGetsTheListedServicesOnly) {
  for (const char* allowed : {"app|version", "window|set_title", "event|listen", "dialog|open",
                              "dialog|save", "dialog|message"})
    EXPECT_TRUE(service_allowed("main", allowed)) << allowed;
  // Names are compared whole, so "window|set_title " with its trailing space is refused although
  // "window|set_title" is allowed. The window label is just as strict: "Main" is not "main".
  for (const char* refused : {"window|close", "window|hide", "window|show", "window|set_focus",
                              "app|exit", "updater|check", "webview|create", "window|set_title "})
    EXPECT_FALSE(service_allowed("main", refused)) << refused;
  EXPECT_FALSE(service_allowed("other", "window|set_title"));
  EXPECT_FALSE(service_allowed("Main", "app|version"));
}

// ---- the page bridge ----

namespace bridge = platform::bridge;

TEST(Bridge, AssetPathsOfTheAppOriginOnly) {
  // A bare origin, with or without the slash, means the index page. Query and fragment are cut off
  // and %20 is decoded to a space. The host must equal localhost in full, so a longer name that
  // merely begins with it yields no path.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"vellora://localhost/index.html", "/index.html"},
      {"vellora://localhost/", "/index.html"},
      {"vellora://localhost", "/index.html"},
      {"vellora://localhost/icons/s3.png?x=1#top", "/icons/s3.png"},
      {"vellora://localhost/a%20b.png", "/a b.png"},
      {"vellora://localhost.evil.com/index.html", std::nullopt},
      {"vellora://other/index.html", std::nullopt},
      {"https://localhost/index.html", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
  };
  for (const auto& [uri, path] : cases) EXPECT_EQ(bridge::asset_path_of(uri), path) << uri;
  EXPECT_TRUE(bridge::navigation_allowed("vellora://localhost/index.html"));
  EXPECT_FALSE(bridge::navigation_allowed("https://example.com/"));
  EXPECT_FALSE(bridge::navigation_allowed("javascript:alert(1)"));
}

TEST(Bridge, KeysAndMessages) {
  const std::string key = bridge::new_invoke_key();
  EXPECT_EQ(key.size(), 32u);
  EXPECT_NE(key, bridge::new_invoke_key());
  EXPECT_TRUE(bridge::key_matches(key, key));
  // Two empty keys are equal as text but must not match, so an unset key never lets a message
  // through.
  EXPECT_FALSE(bridge::key_matches("", ""));
  EXPECT_FALSE(bridge::key_matches(key.substr(1), key));
  std::string other = key;
  // Changes the last character only, choosing 'b' if it was already 'a', so the copy always
  // differs. With equal length and 31 equal characters, the comparison has to reach the end to
  // refuse it.
  other[31] = other[31] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(bridge::key_matches(other, key));

  auto cmd = bridge::read_message("command", "get_settings", key, "main", "{}", false);
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(cmd->kind, bridge::PageMessage::Kind::Command);
  EXPECT_EQ(cmd->args_json, "{}");
  // With the last argument true, args_json holds no value, unlike the "{}" kept for the command
  // above.
  auto bytes = bridge::read_message("service", "dialog|open", key, "main", "", true);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_FALSE(bytes->args_json.has_value());
  // The key and label are good here, so it is the unknown kind "eval" that gets the message
  // refused.
  EXPECT_FALSE(bridge::read_message("eval", "x", key, "main", "{}", false).has_value());

  const std::string script = bridge::page_script(key, "main");
  EXPECT_NE(script.find("\"" + key + "\""), std::string::npos);
  EXPECT_NE(script.find("__VELLORA__"), std::string::npos);
}

TEST(Bridge, AnswersAndEventsTravelAsData) {
  // The payload is already JSON and goes in as it is, without being quoted again. An empty one
  // becomes null, which keeps the envelope valid JSON.
  EXPECT_EQ(bridge::envelope(true, "{\"a\":1}"), "{\"ok\":true,\"value\":{\"a\":1}}");
  EXPECT_EQ(bridge::envelope(false, "\"no\""), "{\"ok\":false,\"error\":\"no\"}");
  EXPECT_EQ(bridge::envelope(true, ""), "{\"ok\":true,\"value\":null}");
  EXPECT_EQ(bridge::not_found_error("Browse"), "Command Browse not found");
  // A payload that tries to end the string is still one string argument.
  EXPECT_EQ(bridge::emit_script("sync-changed", "\"});alert(1);//"),
            "window.__VELLORA__ && window.__VELLORA__.__deliver(\"sync-changed\", "
            "\"\\\"});alert(1);//\");");
  EXPECT_EQ(bridge::json_string("a\nb\x01\xE2\x80\xA8"), "\"a\\nb\\u0001\\u2028\"");
}

}  // namespace
}  // namespace vellora::app_context
