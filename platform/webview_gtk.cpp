/*
 * Joins a WebKitGTK view to the native side. create_web_view makes a view with the page script and
 * a message handler; each posted call reaches on_page_message, which checks the page's origin, the
 * message's form and its key, in that order, before serve_service or the builder's invoke gets it.
 * Both answer through send_reply, which moves the answer to the main thread. Asset loads go
 * separately to on_scheme_request, so register_app_scheme has to run before a view loads its first
 * page.
 */
#include <gdk/gdkx.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include "platform/desktop_gtk_internal.h"
#include "platform/dialogs.h"
#include "platform/webview_bridge.h"
#include "src/base/json.h"

namespace vellora::platform::gtk {

namespace {

// The line is put together first so that it goes out in a single write. A failed write is ignored;
// the (void)! quiets the warning about the unused result.
void log_line(const std::string& text) {
  std::string line = "[vellora] " + text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// Takes strings only, without converting: a property holding 5 gives "", as does a missing one,
// which arrives as undefined. Both the value and the C string are owned here and must be released.
std::string property_text(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s ? s : "";
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

// Only a real boolean true counts; 1 or "true" gives false.
bool property_flag(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  bool out = v && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
  if (v) g_object_unref(v);
  return out;
}

// One pending answer to the page: the reply object and its script context,
// answered once on the main thread. Copies of the answering function travel
// with task commands to other threads, so the last of them may go anywhere:
// the record itself is always released on the main thread (make_reply).
struct Reply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  // Answers may come from different threads, so claiming the reply has to be one atomic step.
  std::atomic<bool> answered{false};

  ~Reply() {
    expect_main_thread("a page call's reply was released");
    if (reply) webkit_script_message_reply_unref(reply);
    if (context) g_object_unref(context);
  }
};

// Takes its own references, because an answer may come long after the signal handler has returned.
// The deleter keeps app by reference, so app must outlive the last copy of the answering function.
std::shared_ptr<Reply> make_reply(GtkApp& app, WebKitScriptMessageReply* reply,
                                  JSCContext* context) {
  auto* r = new Reply;
  r->reply = webkit_script_message_reply_ref(reply);
  r->context = JSC_CONTEXT(g_object_ref(context));
  return std::shared_ptr<Reply>(r, [&app](Reply* r) {
    app.run_on_main_thread([r] { delete r; });
  });
}

void send_reply(GtkApp& app, const std::shared_ptr<Reply>& r, bool ok, std::string json_text) {
  // exchange returns the old value, so of two answers racing here just one sees false and goes on;
  // the other is dropped.
  if (r->answered.exchange(true)) return;
  // The lambda holds r, which keeps the reply alive while it waits in the main thread's queue. The
  // page gets the envelope as a string and parses it itself, so json_text must already be JSON.
  auto deliver = [r, text = bridge::envelope(ok, json_text)] {
    expect_main_thread("a page call was answered");
    JSCValue* value = jsc_value_new_string(r->context, text.c_str());
    webkit_script_message_reply_return_value(r->reply, value);
    g_object_unref(value);
  };
  if (app.on_main_thread())
    deliver();
  else
    app.run_on_main_thread(deliver);
}

// User data of the message handler. It owns neither pointer, so the app and the window must live
// as long as messages can arrive.
struct ViewData {
  GtkApp* app;
  GtkWindowHandle* window;
};

// Runs one framework service for the calling window. Most branches answer before they return; the
// dialogs answer later from their callback. The text handed to answer must be JSON, hence
// json_string around plain text.
void serve_service(GtkApp& app, GtkWindowHandle& caller, const bridge::PageMessage& m,
                   std::function<void(bool, std::string)> answer) {
  const auto& ctx = app.context();
  // Without an allowed function every service is refused. The test uses the real label of the
  // calling window, not the one in the message, and comes before the name is looked up, so an
  // unknown name may be refused here too.
  if (!ctx.allowed || !ctx.allowed(caller.label(), m.name)) {
    answer(false, bridge::json_string(m.name + " not allowed on window " + caller.label()));
    return;
  }
  // Each member stays as raw JSON text. A bytes call has no members, so text_arg gives "" for any
  // key.
  const auto args = m.args_json ? vellora::json::object_members(*m.args_json) : std::nullopt;
  // A member's text value; empty when missing or of another type.
  auto text_arg = [&](const char* key) -> std::string {
    if (!args) return {};
    auto it = args->find(key);
    if (it == args->end()) return {};
    auto value = vellora::json::parse(it->second);
    return value && value->string() ? *value->string() : std::string();
  };
  const std::string& name = m.name;
  if (name == "app|version") return answer(true, bridge::json_string(ctx.version));
  if (name == "app|name") return answer(true, bridge::json_string(ctx.product_name));
  if (name == "app|identifier") return answer(true, bridge::json_string(ctx.identifier));
  // Nothing is recorded on this side. The page script adds its callback only after this answer, so
  // a refusal by the allowed test above also keeps the page from listening.
  if (name == "event|listen" || name == "event|unlisten") return answer(true, "null");
  if (name == "event|emit") {
    // The payload goes on as the page wrote it.
    std::string payload = "null";
    if (args)
      if (auto it = args->find("payload"); it != args->end()) payload = it->second;
    app.emit(text_arg("event"), payload);
    return answer(true, "null");
  }
  if (name == "window|set_title" || name == "window|title") {
    // An empty or missing label means the calling window. A page may name another window, and a
    // label that belongs to none gets an error.
    std::string label = text_arg("label");
    auto* target = static_cast<GtkWindowHandle*>(app.window(label.empty() ? caller.label() : label));
    if (!target) return answer(false, bridge::json_string("window not found"));
    if (name == "window|title")
      return answer(true, bridge::json_string(gtk_window_get_title(GTK_WINDOW(target->widget()))));
    gtk_window_set_title(GTK_WINDOW(target->widget()), text_arg("title").c_str());
    return answer(true, "null");
  }
  void* parent = caller.widget();
  // A bytes call has no JSON arguments, so the dialogs get an empty object instead.
  std::string options = m.args_json.value_or("{}");
  if (name == "dialog|open" || name == "dialog|save") {
    // The callback holds a copy of answer, and with it the Reply, which therefore outlives this
    // function while the dialog is open. The result goes to the page unquoted and so has to be
    // JSON.
    dialogs::open_file(parent, options, name == "dialog|save",
                       [answer](std::string result) { answer(true, std::move(result)); });
    return;
  }
  if (name == "dialog|message") {
    dialogs::message(parent, options, [answer](std::string result) { answer(true, std::move(result)); });
    return;
  }
  answer(false, bridge::json_string("unknown service " + name));
}

// Returns TRUE on refusals as well, since the answer has been given; for an accepted call it means
// the answer is given now or will follow.
gboolean on_page_message(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
  expect_main_thread("a page call arrived");
  auto* vd = static_cast<ViewData*>(data);
  GtkApp& app = *vd->app;
  auto r = make_reply(app, reply, jsc_value_get_context(value));
  // Each copy of this function shares r, so the reply lives until the last copy is gone, on
  // whatever thread that is.
  auto answer = [&app, r](bool ok, std::string text) { send_reply(app, r, ok, std::move(text)); };

  // Only pages of the app origin reach native code.
  WebKitWebView* view = vd->window->view();
  // Asked of the view, not taken from the message, so the page can't state its own origin. No view
  // or no loaded page gives null, which is refused.
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!uri || !bridge::asset_path_of(uri)) {
    answer(false, bridge::json_string("calls are only taken from the application's own pages"));
    return TRUE;
  }
  std::optional<bridge::PageMessage> m;
  // A posted value that isn't an object leaves m empty and ends as malformed, just like an unknown
  // kind.
  if (jsc_value_is_object(value))
    m = bridge::read_message(property_text(value, "kind"), property_text(value, "name"),
                             property_text(value, "key"), property_text(value, "label"),
                             property_text(value, "args"), property_flag(value, "bytes"));
  if (!m) {
    answer(false, bridge::json_string("malformed call"));
    return TRUE;
  }
  // Stands before the split into services and commands, so neither can be reached without the key.
  if (!bridge::key_matches(m->key, app.invoke_key())) {
    log_line("refused a page call without the launch's key");
    answer(false, bridge::json_string("the call does not carry this launch's key"));
    return TRUE;
  }
  if (m->kind == bridge::PageMessage::Kind::Service) {
    serve_service(app, *vd->window, *m, answer);
    return TRUE;
  }
  InvokeCall call;
  call.name = m->name;
  // Moved because nothing below reads it again; the name is copied, as the not-found text still
  // needs it.
  call.args_json = std::move(m->args_json);
  // The calling window is the one that owns the view, whatever the page says.
  call.window_label = vd->window->label();
  call.app = &app;
  call.respond = answer;
  const auto& invoke = app.builder().invoke;
  // invoke returns false when it doesn't take the name. Had it answered already, the answered flag
  // would drop this second answer. A handler that takes the call may keep respond and use it
  // later.
  if (!invoke || !invoke(call)) answer(false, bridge::json_string(bridge::not_found_error(m->name)));
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // Other decisions, such as those about responses, are left to WebKit. The cast below also relies
  // on this, since only these two types carry a navigation decision.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A new window is refused whatever its address, so even a link to an app page with target=_blank
  // opens nothing.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri ||
      !bridge::navigation_allowed(uri)) {
    // TRUE says the decision is made, so it must follow the ignore call; FALSE at the end leaves
    // an allowed navigation to WebKit's default.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// Actions of the view's own menu that edit text or copy a selection. The
// rest (Back, Forward, Stop, Reload, opening links and images, inspecting)
// would navigate the page away or reset the window.
bool editing_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      return true;
    // Separators end up here too, as they have no editing action; keep_editing_items tests for
    // them before it asks.
    default:
      return false;
  }
}

// Shows no menu where nothing is left to edit or copy.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  // TRUE stops WebKit from showing the menu; FALSE shows what keep_editing_items left in it.
  return keep_editing_items(menu) ? FALSE : TRUE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
  log_line(std::string("the page's web process ended (") +
           (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory") + "); reloading");
  // The new document gets the page script again with an empty listener map, so the page has to
  // register its listeners anew.
  webkit_web_view_reload(view);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  expect_main_thread("a page asset was asked for");
  auto* app = static_cast<GtkApp*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<AssetResponse> asset;
  // A null address is treated as "", which has no asset path, so it ends as not found like a path
  // that serve has nothing for.
  if (auto path = bridge::asset_path_of(uri ? uri : "")) asset = app->context().serve(*path);
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The body moves to the heap because the stream may be read after this function returns. GBytes
  // uses its memory without a copy, and the free function deletes the string once the last
  // reference to the bytes is gone.
  auto* body = new std::string(std::move(asset->body));
  const gsize length = body->size();
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), length, +[](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes, so this gives up only ours.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  if (!asset->content_security_policy.empty())
    soup_message_headers_append(headers, "Content-Security-Policy",
                                asset->content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// On X11 without a compositing manager, the X server gives back the part of
// the window that a menu, the About panel or another window covered and asks
// for it to be painted again. In compositing mode the view leaves that part
// blank until the page draws its next frame; without compositing it paints
// it again from the page's last picture. A compositor keeps every window's
// picture itself, so nothing is given back and compositing stays on there.
void follow_compositor(WebKitWebView* view) {
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(view));
  // An X11 screen without a compositor gives NEVER; X11 with one, or another display such as
  // Wayland, gives ON_DEMAND.
  const bool given_back = GDK_IS_X11_DISPLAY(gdk_screen_get_display(screen)) &&
                          !gdk_screen_is_composited(screen);
  webkit_settings_set_hardware_acceleration_policy(
      webkit_web_view_get_settings(view), given_back ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                                                     : WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
}

}  // namespace

// Trims the menu in place and tells whether anything is left. For Back, separator, Copy,
// separator, separator, Reload, the loop removes Back, the leading separator, the doubled one and
// Reload; the check at the end removes the separator after Copy, so only Copy stays.
bool keep_editing_items(WebKitContextMenu* menu) {
  // Removing an item changes the menu's own list, so the walk goes over a copy.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  bool last_kept_separator = true;  // no separator first
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    const bool separator = webkit_context_menu_item_is_separator(item);
    const bool keep = separator ? !last_kept_separator
                                : editing_action(webkit_context_menu_item_get_stock_action(item));
    if (!keep) {
      webkit_context_menu_remove(menu, item);
      continue;
    }
    // Describes the last item that stayed, so removed items must skip this line; otherwise
    // separators around a removed group would both be kept.
    last_kept_separator = separator;
  }
  g_list_free(items);
  // Counted again after the removals. One check is enough, since the loop leaves no two separators
  // side by side.
  const guint n = webkit_context_menu_get_n_items(menu);
  if (n > 0) {
    WebKitContextMenuItem* last = webkit_context_menu_get_item_at_position(menu, n - 1);
    if (webkit_context_menu_item_is_separator(last)) webkit_context_menu_remove(menu, last);
  }
  return webkit_context_menu_get_n_items(menu) > 0;
}

// The default web context is shared by all views and takes a scheme once, so later calls do
// nothing. It keeps the address of the first app passed, which must outlive it.
void register_app_scheme(GtkApp& app) {
  static bool done = false;
  if (done) return;
  done = true;
  WebKitWebContext* context = webkit_web_context_get_default();
  const std::string scheme(bridge::kScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marks the app's pages as secure content, so that WebKit doesn't treat them as plain, insecure
  // ones.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

// Returns the view with its floating reference, so the container it is added to becomes its owner.
// The label and the page address are read once here, so the window must have both by now.
WebKitWebView* create_web_view(GtkApp& app, GtkWindowHandle& window) {
  expect_main_thread("a web view was made");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string handler(bridge::kHandlerName);
  auto* vd = new ViewData{&app, &window};
  // Connected before the handler is registered, so no message can arrive unheard. The part after
  // :: must equal the registered name. vd is freed together with the connection.
  g_signal_connect_data(content, ("script-message-with-reply-received::" + handler).c_str(),
                        G_CALLBACK(on_page_message), vd,
                        +[](gpointer p, GClosure*) { delete static_cast<ViewData*>(p); },
                        GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         nullptr);
  const std::string script = bridge::page_script(app.invoke_key(), window.label());
  // The two null lists put no limit on addresses, so the script also runs in a top frame outside
  // the app origin; on_page_message turns away calls from there.
  WebKitUserScript* user_script = webkit_user_script_new(
      script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  // The content manager and the context can only be set at construction. The context has to be the
  // one on which register_app_scheme registered the scheme.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                            "web-context", webkit_web_context_get_default(),
                                            nullptr));
  // The view keeps its own reference to the content manager.
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  // Set before the page loads. The connection below is bound to the view, so a screen that
  // outlives the view doesn't call back with a dead pointer.
  follow_compositor(view);
  // A compositor that starts or stops later changes the answer.
  g_signal_connect_object(gtk_widget_get_screen(GTK_WIDGET(view)), "composited-changed",
                          G_CALLBACK(+[](GdkScreen*, gpointer v) {
                            follow_compositor(WEBKIT_WEB_VIEW(v));
                          }),
                          view, GConnectFlags(0));

  const std::string page = window.config().page;
  const std::string url = std::string(bridge::kOrigin) + "/" +
                          (page.empty() || page.front() != '/' ? page : page.substr(1));
  webkit_web_view_load_uri(view, url.c_str());
  return view;
}

}  // namespace vellora::platform::gtk
