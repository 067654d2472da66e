#include "service/static_files.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "service/testing/temp_dir.h"

namespace velto::service {
namespace {

namespace fs = std::filesystem;

TEST(StaticFiles, ServesOnlyFilesInsideThePageFolder) {
  TempDir dir;
  const fs::path& top = dir.path();
  fs::create_directories(top / "page" / "ai-screens");
  std::ofstream(top / "page" / "index.html") << "index";
  std::ofstream(top / "page" / "ai-screens" / "dashboard.js") << "js";
  std::ofstream(top / "page" / ".hidden") << "hidden";
  std::ofstream(top / "secret.txt") << "secret";
  // The names link.txt and up pass the textual checks; just their resolved locations give them
  // away.
  fs::create_symlink(top / "secret.txt", top / "page" / "link.txt");
  fs::create_directory_symlink(top, top / "page" / "up");
  auto root = top / "page";

  struct Case {
    const char* path;
    const char* served;  // relative to the page folder, or nullptr when refused
  };
  const Case cases[] = {
      {"/", "index.html"},
      {"/index.html", "index.html"},
      {"/ai-screens/dashboard.js", "ai-screens/dashboard.js"},
      {"/ai-screens/", nullptr},  // a folder without index.html
      {"/../secret.txt", nullptr},
      {"/ai-screens/../../secret.txt", nullptr},
      {"/ai-screens/../index.html", nullptr},
      {"/./index.html", nullptr},
      {"//index.html", nullptr},
      {"/.hidden", nullptr},
      {"/link.txt", nullptr},
      {"/up/secret.txt", nullptr},
      {"/..\\secret.txt", nullptr},
      {"/missing.html", nullptr},
      {"index.html", nullptr},
  };
  for (const auto& c : cases) {
    auto file = resolveResource(root, c.path);
    if (c.served) {
      ASSERT_TRUE(file) << c.path;
      // The resolver returns canonical paths, so the expected one is made canonical too, in case
      // the temporary folder is reached through a link.
      EXPECT_EQ(*file, fs::canonical(root / c.served)) << c.path;
    } else {
      EXPECT_FALSE(file) << c.path;
    }
  }
}

TEST(StaticFiles, ContentTypes) {
  EXPECT_EQ(contentTypeFor("a/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(contentTypeFor("app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(contentTypeFor("dashboard.wasm"), "application/wasm");
  EXPECT_EQ(contentTypeFor("velto-sans.woff2"), "font/woff2");
  EXPECT_EQ(contentTypeFor("noext"), "application/octet-stream");
}

}  // namespace
}  // namespace velto::service
