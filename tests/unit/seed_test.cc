// Folders and first-run seeding of the default data directory.

#include <gtest/gtest.h>

#include <vector>

#include "desktop/folders.h"
#include "desktop/options.h"
#include "support/test_support.h"

namespace qb::desktop {
namespace {

using test::slurp;
using test::spit;

class SeedTest : public test::TempDirTest {
 protected:
  Folders folders(bool packaged) {
    Folders f;
    f.app_dir = dir() / "app";
    f.res_dir = dir() / "app" / "resources";
    f.packaged = packaged;
    return f;
  }
  void make_sample() {
    spit(dir() / "app/resources/data/电容/贴片电容(MLCC).xlsx", "wb");
    spit(dir() / "app/resources/data/activity_log.jsonl", "{}\n");
  }
  fs::path data() { return dir() / "app" / "data"; }
};

TEST_F(SeedTest, FirstPackagedRunCopiesTheWholeSampleTree) {
  make_sample();
  ensure_data_dir(folders(true));
  EXPECT_EQ(slurp(data() / "电容/贴片电容(MLCC).xlsx"), "wb");
  EXPECT_EQ(slurp(data() / "activity_log.jsonl"), "{}\n");
}

// What a saved setting or an abandoned upload leaves behind still counts as
// a first run; anything the user could have put there does not.
TEST_F(SeedTest, OnlySettingsAndEmptyOwnFoldersStillSeed) {
  make_sample();
  struct Case {
    std::vector<const char*> entries;  // a trailing slash makes a folder
    bool seeded;
  };
  const Case cases[] = {
      {{"settings.json"}, true},
      {{"settings.json", "backgrounds/", "撤回日志/"}, true},
      {{"电容/"}, true},
      {{"empty-folder/"}, false},
      {{".hidden"}, false},
      {{"settings.json", "backgrounds/bg_1.png"}, false},
      {{"ledger.jsonl"}, false},
      {{"settings.json/"}, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(data());
    std::string names;
    for (const char* entry : c.entries) {
      std::string e = entry;
      names += e + " ";
      if (e.back() == '/') {
        fs::create_directories(data() / e);
      } else {
        spit(data() / e, "{\"theme\": \"dark\"}");
      }
    }
    ensure_data_dir(folders(true));
    EXPECT_EQ(fs::exists(data() / "activity_log.jsonl"), c.seeded) << names;
    if (c.seeded && fs::exists(data() / "settings.json")) {
      EXPECT_EQ(slurp(data() / "settings.json"), "{\"theme\": \"dark\"}") << "kept";
    }
  }
}

TEST_F(SeedTest, NoSampleFolderOrUnpackagedStartCopiesNothing) {
  ensure_data_dir(folders(true));  // no resources/data at all
  EXPECT_TRUE(fs::is_directory(data()));
  EXPECT_TRUE(fs::is_empty(data()));
  fs::remove_all(data());
  make_sample();
  ensure_data_dir(folders(false));
  EXPECT_TRUE(fs::is_directory(data()));
  EXPECT_TRUE(fs::is_empty(data()));
}

TEST_F(SeedTest, InstalledLayoutIsAPackagedStart) {
  spit(dir() / "inst/resources/templates/index.html", "<html>");
  spit(dir() / "inst/quillbin", "");
  Folders f = work_out_folders(dir() / "inst" / "quillbin");
  EXPECT_TRUE(f.packaged);
  EXPECT_EQ(f.app_dir, dir() / "inst");
  EXPECT_EQ(f.res_dir, dir() / "inst" / "resources");
  EXPECT_EQ(f.default_data_dir(), dir() / "inst" / "data");
  Folders dev = work_out_folders(dir() / "build" / "quillbin");
  EXPECT_FALSE(dev.packaged);
  EXPECT_EQ(dev.app_dir, dir() / "build");
  EXPECT_TRUE(fs::exists(dev.res_dir / "templates" / "index.html"));
}

// An installed system copy (PREFIX/bin, PREFIX/share/quillbin) cannot keep
// the user's data beside itself: the app directory goes to the user's data
// home, unless BINHOLD_APP_DIR names one. The portable layout honours the
// override too.
TEST_F(SeedTest, SystemLayoutKeepsTheAppDirectoryInTheUsersDataHome) {
  spit(dir() / "usr/share/quillbin/templates/index.html", "<html>");
  spit(dir() / "usr/bin/quillbin", "");
  spit(dir() / "inst/resources/templates/index.html", "<html>");
  const fs::path home = dir() / "home";
  struct Case {
    const char* exe;
    StartEnvironment env;
    fs::path app_dir;
  };
  const Case cases[] = {
      {"usr/bin/quillbin", {"", "", home.string()}, home / ".local/share/quillbin"},
      {"usr/bin/quillbin", {"", (dir() / "xdg").string(), home.string()}, dir() / "xdg/quillbin"},
      {"usr/bin/quillbin", {"", "relative/xdg", home.string()}, home / ".local/share/quillbin"},
      {"usr/bin/quillbin", {(dir() / "mine").string(), "", ""}, dir() / "mine"},
      {"inst/quillbin", {"", (dir() / "xdg").string(), home.string()}, dir() / "inst"},
      {"inst/quillbin", {(dir() / "mine").string(), "", ""}, dir() / "mine"},
  };
  for (const Case& c : cases) {
    Folders f = work_out_folders(dir() / c.exe, c.env);
    EXPECT_TRUE(f.packaged) << c.exe;
    EXPECT_EQ(f.app_dir, c.app_dir) << c.exe << " " << c.env.app_dir << c.env.xdg_data_home;
  }
  Folders sys = work_out_folders(dir() / "usr/bin/quillbin", {"", "", home.string()});
  EXPECT_EQ(sys.res_dir, dir() / "usr/share/quillbin");
  EXPECT_EQ(sys.askpass, dir() / "usr/libexec/quillbin/quillbin-askpass");
  EXPECT_EQ(work_out_folders(dir() / "inst/quillbin", {}).askpass, dir() / "inst/quillbin-askpass");
  // Without any home there is no place for the data: refuse rather than write
  // into the current folder.
  EXPECT_ANY_THROW(work_out_folders(dir() / "usr/bin/quillbin", {}));
  // A binary in some other bin/ without the shared resources is a build tree.
  Folders dev = work_out_folders(dir() / "other/bin/quillbin", {"", "", home.string()});
  EXPECT_FALSE(dev.packaged);
}

// A system start seeds the user's app directory, which did not exist yet.
TEST_F(SeedTest, SystemStartSeedsAFreshDataHome) {
  spit(dir() / "usr/share/quillbin/templates/index.html", "<html>");
  spit(dir() / "usr/share/quillbin/data/ledger.jsonl", "{}\n");
  Folders f = work_out_folders(dir() / "usr/bin/quillbin", {"", "", (dir() / "home").string()});
  ensure_data_dir(f);
  EXPECT_EQ(slurp(dir() / "home/.local/share/quillbin/data/ledger.jsonl"), "{}\n");
}

TEST(OptionsTest, PortAndBrowserFlags) {
  auto parse = [](std::vector<std::string> args) {
    std::vector<char*> argv;
    static std::string prog = "quillbin";
    argv.push_back(prog.data());
    for (auto& a : args) argv.push_back(a.data());
    return parse_options(static_cast<int>(argv.size()), argv.data());
  };
  EXPECT_EQ(parse({}).port, 5000);
  EXPECT_TRUE(parse({}).open_browser);
  Options o = parse({"--port", "5123", "--no-browser"});
  EXPECT_EQ(o.port, 5123);
  EXPECT_FALSE(o.open_browser);
  for (std::vector<std::string> bad : {std::vector<std::string>{"--port", "0"},
                                       {"--port", "5x"}, {"--port"}, {"--verbose"}}) {
    EXPECT_ANY_THROW(parse(bad));
  }
}

}  // namespace
}  // namespace qb::desktop
