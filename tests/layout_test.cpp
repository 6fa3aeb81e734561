// The include lines of the source tree: the bot's role files include each
// other without a loop, keybaseclient/ uses only lib/, and lib/ includes
// nothing of ours outside itself.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = fs::path(TEST_SOURCE_DIR).parent_path();

// The includes of one file in the given form: quoted ("lib/result.h",
// "bot.h") or, with open '<', in angle brackets ("spawn.h").
std::vector<std::string> includes(const fs::path& file, char open) {
  const char close = open == '<' ? '>' : open;
  std::vector<std::string> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const std::string directive = std::string("#include ") + open;
    if (!line.starts_with(directive)) {
      continue;
    }
    const std::size_t end = line.find(close, directive.size());
    if (end != std::string::npos) {
      out.push_back(line.substr(directive.size(), end - directive.size()));
    }
  }
  return out;
}

// The .h and .cpp files directly in dir.
std::vector<std::string> quotedIncludes(const fs::path& file) {
  return includes(file, '"');
}

std::vector<fs::path> sources(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    const fs::path ext = e.path().extension();
    if (e.is_regular_file() && (ext == ".h" || ext == ".cpp")) {
      out.push_back(e.path());
    }
  }
  return out;
}

using Graph = std::map<std::string, std::set<std::string>>;

// One cycle of g as the modules along it, first repeated at the end; empty
// when g has none.
std::vector<std::string> findCycle(const Graph& g) {
  enum class Mark { Unseen, OnPath, Done };
  std::map<std::string, Mark> mark;
  std::vector<std::string> path;
  std::vector<std::string> cycle;
  const auto visit = [&](const auto& self, const std::string& node) -> bool {
    mark[node] = Mark::OnPath;
    path.push_back(node);
    const auto it = g.find(node);
    if (it != g.end()) {
      for (const std::string& next : it->second) {
        if (mark[next] == Mark::OnPath) {
          auto from = std::find(path.begin(), path.end(), next);
          cycle.assign(from, path.end());
          cycle.push_back(next);
          return true;
        }
        if (mark[next] == Mark::Unseen && self(self, next)) {
          return true;
        }
      }
    }
    path.pop_back();
    mark[node] = Mark::Done;
    return false;
  };
  for (const auto& [node, edges] : g) {
    if (mark[node] == Mark::Unseen && visit(visit, node)) {
      return cycle;
    }
  }
  return {};
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) {
    out += out.empty() ? s : " -> " + s;
  }
  return out;
}

TEST(Layout, FindCycleFindsALoopAndOnlyALoop) {
  EXPECT_EQ(findCycle({{"a", {"b"}}, {"b", {"c"}}, {"c", {}}}),
            std::vector<std::string>{});
  EXPECT_EQ(findCycle({{"a", {"b", "c"}}, {"b", {"c"}}, {"c", {}}}),
            std::vector<std::string>{});
  EXPECT_EQ(findCycle({{"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}}),
            (std::vector<std::string>{"a", "b", "c", "a"}));
}

TEST(Layout, TopLevelModulesIncludeEachOtherWithoutALoop) {
  // A module is a role file's .h and .cpp together.
  Graph g;
  for (const fs::path& file : sources(kRoot)) {
    const std::string module = file.stem().string();
    g[module];
    for (const std::string& inc : quotedIncludes(file)) {
      if (inc.find('/') != std::string::npos) {
        continue;
      }
      const std::string to = fs::path(inc).stem().string();
      if (to != module) {
        g[module].insert(to);
      }
    }
  }
  ASSERT_TRUE(g.contains("bot")) << kRoot;
  EXPECT_EQ(joined(findCycle(g)), "");
  // The entry point is the top: nothing includes it.
  for (const auto& [module, edges] : g) {
    EXPECT_FALSE(edges.contains("main")) << module << " includes main.h";
  }
}

TEST(Layout, FoldersIncludeOnlyWhatLiesBelowThem) {
  const struct {
    const char* folder;
    std::vector<std::string> allowed;  // prefixes of quoted includes
  } cases[] = {
      {"lib", {"lib/"}},
      {"keybaseclient", {"keybaseclient/", "lib/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::vector<fs::path> files = sources(kRoot / c.folder);
    ASSERT_FALSE(files.empty());
    for (const fs::path& file : files) {
      for (const std::string& inc : quotedIncludes(file)) {
        bool ok = false;
        for (const std::string& prefix : c.allowed) {
          ok = ok || inc.starts_with(prefix);
        }
        EXPECT_TRUE(ok) << file.filename().string() << " includes " << inc;
      }
    }
  }
}

TEST(Layout, HeadersKeepIntrinsicsTransportAndSpawningOut) {
  // Each of these stays in the one .cpp file that needs it.
  const std::set<std::string> kept = {"emmintrin.h", "immintrin.h",
                                      "curl/curl.h", "spawn.h"};
  for (const fs::path& dir : {kRoot, kRoot / "lib", kRoot / "keybaseclient"}) {
    for (const fs::path& file : sources(dir)) {
      if (file.extension() != ".h") {
        continue;
      }
      for (const std::string& inc : includes(file, '<')) {
        EXPECT_FALSE(kept.contains(inc))
            << file.lexically_relative(kRoot).string() << " includes <" << inc
            << ">";
      }
    }
  }
}

}  // namespace
