/*
 * Tests LoginApps: its fixed table of known apps and groups, how detect turns bundles in the
 * system and home Applications folders into found apps, how isOn matches an app against login
 * items, and its helpers for joining names, standardising paths and JSON. Most tests use
 * FakeAppFileSystem, whose folders map a path to its bundles and whose files list the paths that
 * exist. One test reads fixture bundles from the real disk through DiskAppFileSystem.
 */
#include "setup/login_apps.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "mac/disk_app_file_system.h"
#include "tests/fakes/fake_app_file_system.h"

namespace torvo {
namespace {

using G = LoginAppGroup;

std::vector<std::string> namesOf(const std::vector<FoundApp>& found) {
  std::vector<std::string> out;
  for (const auto& app : found) out.push_back(app.name);
  return out;
}

TEST(LoginAppsTest, KnownTableAndGroups) {
  const auto& known = LoginApps::known();
  // The table has 15 rows. The checks pin both ends, and indices 8 and 9, where the assistants end
  // and the remote-access rows begin.
  ASSERT_EQ(known.size(), 15u);
  EXPECT_EQ(known.front().name, "Claude");
  EXPECT_EQ(known[5].bundleIDs,
            (std::vector<std::string_view>{"com.microsoft.VSCode", "com.microsoft.VSCodeInsiders"}));
  EXPECT_EQ(known[8].group, G::assistants);
  EXPECT_EQ(known[9].name, "Tailscale");
  EXPECT_EQ(known[9].group, G::remoteAccess);
  EXPECT_EQ(known.back().name, "Parsec");

  // knownApp matches any of a row's identifiers, including a preview identifier. A bare prefix
  // such as "dev.zed" matches nothing, and neither does a missing identifier.
  EXPECT_EQ(LoginApps::knownApp("io.tailscale.ipn.macsys")->name, "Tailscale");
  EXPECT_EQ(LoginApps::knownApp("dev.zed.Zed-Preview")->name, "Zed");
  EXPECT_FALSE(LoginApps::knownApp("dev.zed"));
  EXPECT_FALSE(LoginApps::knownApp(std::nullopt));

  // Each group converts to its text and back to itself. The display title is not accepted as group
  // text.
  for (const auto group : allLoginAppGroups) EXPECT_EQ(loginAppGroup(text(group)), group);
  EXPECT_EQ(title(G::remoteAccess), "Remote access");
  EXPECT_FALSE(loginAppGroup("Remote access"));
}

TEST(LoginAppsTest, DetectPrefersTheRowsFirstIdentifierAndTheSystemFolder) {
  FakeAppFileSystem fs;
  // Both Zed bundles are present here and the row's first identifier wins over the preview. Parsec
  // is in both folders and the system folder wins. The bundle with no identifier is dropped.
  fs.folders["/Applications"] = {{"Zed Preview.app", "dev.zed.Zed-Preview"},
                                 {"Zed.app", "dev.zed.Zed"},
                                 {"Unknown.app", std::nullopt},
                                 {"Parsec.app", "tv.parsec.www"}};
  fs.folders["/home/u/Applications"] = {{"Parsec.app", "tv.parsec.www"},
                                        {"Claude.app", "com.anthropic.claudefordesktop"},
                                        {"Tailscale.app", "io.tailscale.ipn.macsys"}};
  const auto found = LoginApps::detect(fs, "/home/u");
  // Found apps come in table order, not folder order, and each carries the path of whichever
  // folder held the chosen bundle.
  const std::vector<FoundApp> expected = {
      {"Claude", "/home/u/Applications/Claude.app", "com.anthropic.claudefordesktop",
       G::assistants, false},
      {"Zed", "/Applications/Zed.app", "dev.zed.Zed", G::assistants, false},
      {"Tailscale", "/home/u/Applications/Tailscale.app", "io.tailscale.ipn.macsys",
       G::remoteAccess, false},
      {"Parsec", "/Applications/Parsec.app", "tv.parsec.www", G::remoteAccess, false},
  };
  EXPECT_EQ(found, expected);
}

TEST(LoginAppsTest, ChromeRemoteDesktopGoesAfterTheLastRemoteAccessApp) {
  FakeAppFileSystem fs;
  fs.folders["/Applications"] = {{"Parsec.app", "tv.parsec.www"},
                                 {"AnyDesk.app", "com.philandro.anydesk"},
                                 {"Claude.app", "com.anthropic.claudefordesktop"}};
  // With no Chrome Remote Desktop marker file present, only the bundles in the folders are found.
  EXPECT_EQ(namesOf(LoginApps::detect(fs, "/home/u")),
            (std::vector<std::string>{"Claude", "AnyDesk", "Parsec"}));

  // The existence of any one marker path adds Chrome Remote Desktop. Its path is the host constant
  // rather than an app bundle, and its last flag, startsOnItsOwn, is true.
  fs.files = {std::string(LoginApps::chromeRemoteDesktopMarkers[1])};
  const auto found = LoginApps::detect(fs, "/home/u");
  EXPECT_EQ(namesOf(found),
            (std::vector<std::string>{"Claude", "AnyDesk", "Parsec", "Chrome Remote Desktop"}));
  EXPECT_EQ(found.back(), (FoundApp{"Chrome Remote Desktop",
                                    std::string(LoginApps::chromeRemoteDesktopHost),
                                    "com.google.chromeremotedesktop.me2me-host",
                                    G::remoteAccess, true}));

  // Without remote-access apps it goes to the end, after the assistants.
  fs.folders["/Applications"] = {{"Claude.app", "com.anthropic.claudefordesktop"}};
  fs.files = {std::string(LoginApps::chromeRemoteDesktopMarkers[0])};
  EXPECT_EQ(namesOf(LoginApps::detect(fs, "/home/u")),
            (std::vector<std::string>{"Claude", "Chrome Remote Desktop"}));

  // Tailscale under its other identifier still counts as remote access, so Chrome Remote Desktop
  // goes after it.
  fs.folders["/Applications"] = {{"Tailscale.app", "io.tailscale.ipn.macos"},
                                 {"Claude.app", "com.anthropic.claudefordesktop"}};
  EXPECT_EQ(namesOf(LoginApps::detect(fs, "/home/u")),
            (std::vector<std::string>{"Claude", "Tailscale", "Chrome Remote Desktop"}));
}

TEST(LoginAppsTest, DetectReadsBundlesFromTheDisk) {
  DiskAppFileSystem fs;
  // The fixture bundle folders are named Binary.app and Xml.app, so the expected app names come
  // from the bundles' identifiers, not from their folder names.
  const std::string home = std::string(TORVO_SOURCE_DIR) + "/tests/fixtures/setup/home";
  const std::vector<FoundApp> expected = {
      {"ChatGPT", home + "/Applications/Binary.app", "com.openai.chat", G::assistants, false},
      {"Zed", home + "/Applications/Xml.app", "dev.zed.Zed", G::assistants, false},
  };
  EXPECT_EQ(LoginApps::detect(fs, home), expected);
}

TEST(LoginAppsTest, IsOn) {
  // The app's path ends in a slash, so the path cases also check that a trailing slash and "." and
  // ".." parts make no difference.
  const FoundApp app{"Zed", "/Applications/Zed.app/", "dev.zed.Zed", G::assistants, false};
  struct Case {
    LoginItem item;
    bool on;
  };
  // After its first field, an item holds a path and two identifiers. The first identifier matches
  // exactly or with a dotted suffix, but not with a suffix like "-Preview". The path matches the
  // bundle or anything inside it after standardising, but never a longer name such as Zed.app2.
  // The second identifier matches only exactly.
  const Case cases[] = {
      {{"x", std::nullopt, "dev.zed.Zed"}, true},
      {{"x", std::nullopt, "dev.zed.Zed.helper"}, true},
      {{"x", std::nullopt, "dev.zed.Zed-Preview"}, false},
      {{"x", "/Applications/Zed.app"}, true},
      {{"x", "/Applications/Zed.app/Contents/Library/LoginItems/H.app/"}, true},
      {{"x", "/Applications/./Other/../Zed.app"}, true},
      {{"x", "/Applications/Zed.app2"}, false},
      {{"x", "/Applications/Zed.appendix/x"}, false},
      {{"x", std::nullopt, std::nullopt, "dev.zed.Zed"}, true},
      {{"x", std::nullopt, std::nullopt, "dev.zed.Zed.x"}, false},
      {{"x", std::nullopt, "other", "other"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoginApps::isOn(app, {c.item}), c.on) << c.item.toJSON().dump();
  }
  // An empty list of login items means off, unless the app starts on its own, which counts as on
  // without any item.
  EXPECT_FALSE(LoginApps::isOn(app, {}));
  FoundApp own = app;
  own.startsOnItsOwn = true;
  EXPECT_TRUE(LoginApps::isOn(own, {}));
  FoundApp noID = app;
  noID.bundleID.reset();
  // An app without an identifier is never matched by identifiers, even when both of an item's
  // identifiers equal its old one.
  EXPECT_FALSE(LoginApps::isOn(noID, {{"x", std::nullopt, "dev.zed.Zed", "dev.zed.Zed"}}));
}

TEST(LoginAppsTest, Names) {
  const LoginApp x{"/X.app", std::nullopt, "X"};
  const LoginApp y{"/Y.app", "y", "Y"};
  const LoginApp z{"/Z.app", std::nullopt, "Z"};
  // Names are joined with commas and a final "and"; no names give an empty string.
  EXPECT_EQ(LoginApps::names({}), "");
  EXPECT_EQ(LoginApps::names({x}), "X");
  EXPECT_EQ(LoginApps::names({x, y}), "X and Y");
  EXPECT_EQ(LoginApps::names({x, y, z}), "X, Y and Z");
}

TEST(LoginAppsTest, Standard) {
  ::setenv("HOME", "/home/tester", 1);
  // Repeated slashes collapse to one. "." and ".." parts are resolved, and ".." above the root
  // stays at the root. A trailing slash is removed, except on the root itself.
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},
      {"///", "/"},
      {"/a/b/", "/a/b"},
      {"/a/./b/../c//", "/a/c"},
      {"/..", "/"},
      {"~", "/home/tester"},
      {"~/Apps/", "/home/tester/Apps"},
      {"~root/x", "/root/x"},
  };
  for (const auto& [path, standard] : cases) EXPECT_EQ(LoginApps::standard(path), standard) << path;
}

TEST(LoginAppsTest, LoginAppJSON) {
  const LoginApp app{"/Applications/Zed.app", std::nullopt, "Zed"};
  // An absent identifier writes no key, and the keys come out in sorted order.
  EXPECT_EQ(app.toJSON().dump(), R"({"name":"Zed","path":"/Applications/Zed.app"})");
  const LoginApp withID{"/A.app", "a.b", "A"};
  EXPECT_EQ(LoginApp::fromJSON(withID.toJSON()), withID);
  // A found app converts to a login app with its path, identifier and name; its group and its
  // own-start flag are dropped.
  EXPECT_EQ(FoundApp({"A", "/A.app", "a.b", G::other, true}).loginApp(), withID);
  // JSON that lacks a path, or is not an object, gives nothing.
  EXPECT_FALSE(LoginApp::fromJSON(nlohmann::json{{"name", "A"}}));
  EXPECT_FALSE(LoginApp::fromJSON(nlohmann::json::array()));
}

}  // namespace
}  // namespace torvo
