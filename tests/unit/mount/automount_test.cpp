// Start-up auto-mount: which connections are mounted, which locations are
// removed, and the failure texts that take_mount_errors hands over once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/mount/automount.h"

namespace vellora::automount {
namespace {

using Strings = std::vector<std::string>;

// Without a mark the fields map has no auto_mount key at all, which is a different state from the
// key holding an empty text; MarkIsExactlyOne tries both.
Connection conn(std::string id, std::string name, std::optional<std::string> auto_mount = {}) {
  Connection c;
  c.id = std::move(id);
  c.name = std::move(name);
  if (auto_mount) c.fields["auto_mount"] = *auto_mount;
  return c;
}

// Stands in for the services that run() calls and logs them in calls. The lambdas capture this, so
// a Rig must outlive the Services it hands out, and its members can be set up at any time before
// run() reads them.
struct Rig {
  std::expected<std::vector<Connection>, std::string> saved = std::vector<Connection>{};
  std::optional<Strings> domains = Strings{};
  std::map<std::string, std::string> secrets;
  std::map<std::string, Error> failures;  // by connection id
  Strings calls;

  Services services() {
    Services s;
    // Loading leaves no entry in calls, so an empty record shows that no recording service ran,
    // not that nothing was loaded.
    s.load_connections = [this] { return saved; };
    s.list_domain_ids = [this] {
      calls.push_back("list_domains");
      return domains;
    };
    s.unmount = [this](const std::string& id) { calls.push_back("unmount:" + id); };
    s.hydrate_client_secret = [this](Connection c) {
      calls.push_back("hydrate:" + c.id);
      return c;
    };
    s.secret_get = [this](std::string_view id)
        -> std::expected<std::optional<std::string>, std::string> {
      // The id itself picks the failure: a connection called "broken" has an unreadable secret,
      // while an id missing from secrets is a successful answer with no secret in it.
      if (id == "broken") return std::unexpected("keychain locked");
      auto it = secrets.find(std::string(id));
      if (it == secrets.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second);
    };
    s.mount_connection = [this](const Connection& c,
                                std::string_view secret) -> Result<mount::MountedConnection> {
      calls.push_back("mount:" + c.id + ":" + std::string(secret));
      // The attempt is recorded before its failure is looked up, so failed mounts show up in calls
      // as well.
      if (auto it = failures.find(c.id); it != failures.end()) return std::unexpected(it->second);
      return mount::MountedConnection{c.id, c.name, "/mnt/" + c.name};
    };
    return s;
  }
};

TEST(AutoMount, OnlyTheExactMarkCountsUnlessALocationRemains) {
  Rig rig;
  rig.saved = std::vector<Connection>{conn("a", "A", "1"), conn("b", "B", "0"),
                                      conn("c", "C", "true"), conn("d", "D"),
                                      conn("e", "E", " 1"), conn("f", "F", "0")};
  rig.domains = Strings{"f"};
  rig.secrets = {{"a", "sa"}, {"f", "sf"}};
  EXPECT_TRUE(run(rig.services()).empty());
  // Here "true" and " 1" do not count as marks, while f is marked "0" and is still mounted because
  // its id is among the domains.
  EXPECT_EQ(rig.calls, (Strings{"list_domains", "hydrate:a", "mount:a:sa", "hydrate:f", "mount:f:sf"}));
}

TEST(AutoMount, StaleLocationsAreRemovedAndNeverMounted) {
  Rig rig;
  rig.saved = std::vector<Connection>{conn("a", "A")};
  rig.domains = Strings{"gone1", "a", "gone2"};
  run(rig.services());
  // Both removals come before the first mount although "a" stands between them in the domain list.
  // Unmarked, "a" is mounted because its location remains, and having no stored secret it gets the
  // empty one.
  EXPECT_EQ(rig.calls, (Strings{"list_domains", "unmount:gone1", "unmount:gone2", "hydrate:a",
                                "mount:a:"}));
}

TEST(AutoMount, WithNoSavedConnectionsEveryLocationGoes) {
  Rig rig;
  rig.domains = Strings{"x", "y"};
  run(rig.services());
  EXPECT_EQ(rig.calls, (Strings{"list_domains", "unmount:x", "unmount:y"}));
}

TEST(AutoMount, AConnectionListThatCannotBeLoadedEndsTheTaskSilently) {
  Rig rig;
  rig.saved = std::unexpected("expected value at line 1 column 1");
  rig.domains = Strings{"x"};
  EXPECT_TRUE(run(rig.services()).empty());
  // The failed load must not pass for an empty list: as the test above shows, an empty list would
  // remove x. Even the domains are not asked for.
  EXPECT_TRUE(rig.calls.empty());
}

TEST(AutoMount, ADomainListThatFailsCountsAsEmpty) {
  Rig rig;
  rig.saved = std::vector<Connection>{conn("a", "A"), conn("b", "B", "1")};
  // An unset optional is the failed listing. Nothing is removed, and "a", which has neither mark
  // nor known location, is left alone.
  rig.domains.reset();
  run(rig.services());
  EXPECT_EQ(rig.calls, (Strings{"list_domains", "hydrate:b", "mount:b:"}));
}

TEST(AutoMount, FailuresBecomeSentencesInStoredOrderAndAreTakenOnce) {
  (void)take_mount_errors();  // the list is process-wide
  Rig rig;
  rig.saved = std::vector<Connection>{conn("p", "Photos", "1"), conn("ok", "Fine", "1"),
                                      conn("broken", "Backup", "1")};
  rig.failures.emplace("p", Error::http("connection refused"));
  rig.failures.emplace("broken", Error::other("no route"));
  auto failures = run(rig.services());
  // A secret that cannot be read is tried as the empty one.
  EXPECT_EQ(rig.calls.back(), "mount:broken:");
  // The connection that mounted adds no entry, so the two failures keep the order of the saved
  // connections.
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0], "Photos: " + Error::http("connection refused").fmt());
  EXPECT_EQ(failures[1], "Backup: " + Error::other("no route").fmt());

  append_mount_errors(failures);
  // Appending an empty list must neither clear nor change what is already waiting.
  append_mount_errors({});
  EXPECT_EQ(take_mount_errors(), failures);
  EXPECT_TRUE(take_mount_errors().empty());
}

TEST(AutoMount, MarkIsExactlyOne) {
  EXPECT_TRUE(marked_for_auto_mount(conn("a", "A", "1")));
  for (const char* v : {"0", "true", "yes", "1 ", "01", ""})
    EXPECT_FALSE(marked_for_auto_mount(conn("a", "A", std::string(v)))) << v;
  EXPECT_FALSE(marked_for_auto_mount(conn("a", "A")));
}

}  // namespace
}  // namespace vellora::automount
