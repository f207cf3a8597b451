// The menu bar and the About panel.
#include <gtest/gtest.h>

#include "src/app/menu.h"
#include "support/fake_desktop.h"

namespace vellora::menu {
namespace {

using Kind = platform::MenuItem::Kind;

// Reduces a menu to its item kinds, so one comparison covers both the order and the number of
// items, separators included.
std::vector<Kind> kinds(const platform::Submenu& m) {
  std::vector<Kind> out;
  for (const auto& i : m.items) out.push_back(i.kind);
  return out;
}

TEST(MenuBar, ThreeMenusInTheirOrder) {
  auto bar = menu_bar();
  ASSERT_EQ(bar.menus.size(), 3u);
  EXPECT_EQ(bar.menus[0].title, "Vellora");
  EXPECT_EQ(kinds(bar.menus[0]),
            (std::vector<Kind>{Kind::Custom, Kind::Separator, Kind::Services, Kind::Separator,
                               Kind::Hide, Kind::HideOthers, Kind::ShowAll, Kind::Separator,
                               Kind::Quit}));
  // About is the only Custom item in the three menus, so its id and title are checked by hand. The
  // id has to match the text the menu handler compares with.
  const auto& about = bar.menus[0].items[0];
  EXPECT_EQ(about.id, "about");
  EXPECT_EQ(about.title, "About Vellora");
  EXPECT_TRUE(about.enabled);
  EXPECT_EQ(bar.menus[1].title, "Edit");
  EXPECT_EQ(kinds(bar.menus[1]), (std::vector<Kind>{Kind::Undo, Kind::Redo, Kind::Separator,
                                                     Kind::Cut, Kind::Copy, Kind::Paste,
                                                     Kind::SelectAll}));
  EXPECT_EQ(bar.menus[2].title, "Window");
  EXPECT_EQ(kinds(bar.menus[2]),
            (std::vector<Kind>{Kind::Minimize, Kind::Zoom, Kind::Separator, Kind::CloseWindow}));
}

// When the application refuses the menu, install returns that error unchanged and leaves no
// handler behind.
TEST(MenuBar, InstallFailsWithTheFrameworksError) {
  test::FakeApp app;
  app.menu_error = "no menu";
  auto done = install(app);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "no menu");
  EXPECT_FALSE(static_cast<bool>(app.menu_handler));
}

TEST(About, TheAboutItemOpensThePanelOnTheMainThread) {
  test::FakeApp app;
  ASSERT_TRUE(install(app).has_value());
  ASSERT_EQ(app.menu, menu_bar());
  app.main_thread = false;  // the event arrives elsewhere: the panel waits for the main thread
  app.menu_handler(app, "about");
  app.menu_handler(app, "About");
  app.menu_handler(app, "quit");
  EXPECT_TRUE(app.about_shown.empty());
  // Of the three ids sent, only the exact "about" queues a task; "About" differs in case and
  // "quit" is not this handler's business. Nothing is shown until drain runs the queue.
  ASSERT_EQ(app.queued.size(), 1u);
  app.drain();
  ASSERT_EQ(app.about_shown.size(), 1u);
  ASSERT_TRUE(app.about_shown[0].has_value());
  EXPECT_FALSE(app.about_shown[0]->credits_text.empty());
  EXPECT_TRUE(app.about_shown[0]->link_url.starts_with("https://"));
}

// Called directly away from the main thread, the function shows nothing. Callers have to get to
// the main thread first, as the menu handler does by queueing.
TEST(About, ThePanelIsNeverShownOffTheMainThread) {
  test::FakeApp app;
  app.main_thread = false;
  show_about_panel(app);
  EXPECT_TRUE(app.about_shown.empty());
}

}  // namespace
}  // namespace vellora::menu
