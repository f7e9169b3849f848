#include <gtest/gtest.h>

#include <filesystem>

#include "relay/download_root.h"
#include "relay/route_policy.h"
#include "support/temp_dir.h"

namespace quarvel::relay {
namespace {

TEST(SelectedRoutePolicy, ParsesAndDefaults) {
  auto def = SelectedRoutePolicyFromAllowlists("", "  ");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->HTTPRoutes, (std::vector<SelectedRoute>{
                                 {"GET", "/healthz"}, {"GET", "/version"}, {"GET", "/download"}}));
  EXPECT_EQ(def->WebSocketRoutes, (std::vector<SelectedRoute>{{"GET", "/ws"}}));

  auto custom = SelectedRoutePolicyFromAllowlists(" get:/a , ,Post:/b,", "GET:/ws");
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->HTTPRoutes, (std::vector<SelectedRoute>{{"GET", "/a"}, {"POST", "/b"}}));
}

TEST(SelectedRoutePolicy, Errors) {
  struct Case {
    std::string http, ws, message;
  };
  const std::vector<Case> cases = {
      {"GET/healthz", "",
       "http selected route allowlist: route \"GET/healthz\" must use METHOD:/path"},
      {"GET:healthz", "",
       "http selected route allowlist: route \"GET:healthz\" must use METHOD:/path"},
      {"PUT:/x", "", "http selected route allowlist: route \"PUT:/x\" uses unsupported method PUT"},
      {"", "delete:/ws",
       "ws selected route allowlist: route \"delete:/ws\" uses unsupported method DELETE"},
  };
  for (const auto& c : cases) {
    auto got = SelectedRoutePolicyFromAllowlists(c.http, c.ws);
    ASSERT_FALSE(got) << c.http << c.ws;
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST(DefaultDownloadRoot, ResolvesAbsoluteRealFolder) {
  testing::TempDir tmp;
  const std::string& dir = tmp.path();
  std::filesystem::create_directory(dir + "/real");
  std::filesystem::create_directory_symlink(dir + "/real", dir + "/link");
  auto got = DefaultDownloadRoot("  " + dir + "/link/./ ");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, std::filesystem::canonical(dir + "/real").string());

  auto cwd = DefaultDownloadRoot("");
  ASSERT_TRUE(cwd);
  EXPECT_EQ(*cwd, std::filesystem::canonical(std::filesystem::current_path()).string());

  auto missing = DefaultDownloadRoot(dir + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(util::kErrNotExist));
}

}  // namespace
}  // namespace quarvel::relay
