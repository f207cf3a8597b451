// The web view's own right-click menu as the window lets it show: the editing
// items of a text field or selection stay; Back, Forward, Stop, Reload and
// the link, image and inspector items, which would navigate the page away or
// reset the window, go, and a menu with nothing left is not shown.
#include <gtest/gtest.h>

#include <vector>

#include "platform/desktop_gtk_internal.h"

namespace vellora::platform::gtk {
namespace {

using Action = WebKitContextMenuAction;
// Stands for a separator in the tables below.
constexpr Action kSep = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;

// Builds a real menu holding the given actions in order, with a true separator item for each kSep.
// The menu takes over its items, and the caller owns the returned reference and must release it
// with g_object_unref.
WebKitContextMenu* menu_of(const std::vector<Action>& actions) {
  WebKitContextMenu* menu = webkit_context_menu_new();
  for (Action a : actions)
    webkit_context_menu_append(menu, a == kSep ? webkit_context_menu_item_new_separator()
                                               : webkit_context_menu_item_new_from_stock_action(a));
  return menu;
}

// Reads a menu back into the form menu_of takes, so the two can be compared entry by entry. A menu
// without items has a null list, which gives an empty vector.
std::vector<Action> actions_of(WebKitContextMenu* menu) {
  std::vector<Action> out;
  // The list still belongs to the menu, so it is walked but not freed.
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    out.push_back(webkit_context_menu_item_is_separator(item) ? kSep
                                                              : webkit_context_menu_item_get_stock_action(item));
  }
  return out;
}

TEST(WebViewMenu, OnlyEditingItemsAreShown) {
  struct Case {
    const char* where;
    std::vector<Action> offered;
    // Compared in order, separators included. Empty also means that keep_editing_items must return
    // false.
    std::vector<Action> shown;
  };
  // The cases also fix what happens to separators. In the link case only Copy is left of seven
  // entries, since separators at either end go too. In the misspelt word case the two in a row
  // become one, and the one before Back goes with it. With the inspector, separators alone do not
  // count as content.
  const Case cases[] = {
      {"the bare page",
       {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
        WEBKIT_CONTEXT_MENU_ACTION_STOP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD},
       {}},
      {"the page with the inspector",
       {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, kSep, WEBKIT_CONTEXT_MENU_ACTION_RELOAD, kSep,
        WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
       {}},
      {"an image",
       {WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD},
       {}},
      {"a text field",
       {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
        WEBKIT_CONTEXT_MENU_ACTION_DELETE, kSep, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, kSep,
        WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI},
       {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
        WEBKIT_CONTEXT_MENU_ACTION_DELETE, kSep, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, kSep,
        WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI}},
      {"selected text in a link",
       {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, kSep, WEBKIT_CONTEXT_MENU_ACTION_COPY, kSep,
        WEBKIT_CONTEXT_MENU_ACTION_RELOAD},
       {WEBKIT_CONTEXT_MENU_ACTION_COPY}},
      {"a misspelt word",
       {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, kSep, WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
        WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING, kSep, kSep, WEBKIT_CONTEXT_MENU_ACTION_PASTE, kSep,
        WEBKIT_CONTEXT_MENU_ACTION_GO_BACK},
       {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, kSep, WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
        WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING, kSep, WEBKIT_CONTEXT_MENU_ACTION_PASTE}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    WebKitContextMenu* menu = menu_of(c.offered);
    // This call edits the menu in place, so it has to come before actions_of reads what is left. A
    // failed EXPECT does not leave the loop, so the menu is still released and the later cases
    // run.
    EXPECT_EQ(keep_editing_items(menu), !c.shown.empty()) << c.where;
    EXPECT_EQ(actions_of(menu), c.shown) << c.where;
    g_object_unref(menu);
  }
}

}  // namespace
}  // namespace vellora::platform::gtk
