// The include lines of the source tree: the bot's role files include each
// other without a loop, keybaseclient/ uses only lib/, lib/ includes
// nothing of ours outside itself, the files within each folder include each
// other without a loop, and every header is included at the top of a file.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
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

TEST(Layout, FolderFilesIncludeEachOtherWithoutALoop) {
  // A header that needs another includes it (every header compiles on its
  // own, which CI checks) before its own code (see below), so these includes
  // are all the dependencies there are: without a loop, none runs back up.
  for (const std::string folder : {"lib", "keybaseclient"}) {
    SCOPED_TRACE(folder);
    Graph g;
    for (const fs::path& file : sources(kRoot / folder)) {
      const std::string from = folder + "/" + file.filename().string();
      g[from];
      for (const std::string& inc : quotedIncludes(file)) {
        if (inc.starts_with(folder + "/")) {
          g[from].insert(inc);
        }
      }
    }
    ASSERT_GT(g.size(), 1U);
    EXPECT_EQ(joined(findCycle(g)), "");
  }
}

// The line number of the first #include of a header (any file but a .inc
// table, which is data included where it belongs) that follows a line of
// code: neither blank, nor a comment, nor a preprocessor line. 0 when none
// does.
int includeAfterCode(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  bool inComment = false;
  bool afterCode = false;
  for (int number = 1; std::getline(in, line); ++number) {
    std::string_view text = line;
    text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
    if (inComment) {
      inComment = text.find("*/") == std::string_view::npos;
      continue;
    }
    if (text.empty() || text.starts_with("//")) {
      continue;
    }
    if (text.starts_with("/*")) {
      inComment = text.find("*/", 2) == std::string_view::npos;
      continue;
    }
    if (text.starts_with("#include") && afterCode &&
        text.find(".inc\"") == std::string_view::npos) {
      return number;
    }
    afterCode = afterCode || !text.starts_with("#");
  }
  return 0;
}

TEST(Layout, IncludeAfterCodeFindsOnlyAnIncludeBelowCode) {
  const fs::path dir = fs::path(testing::TempDir()) / "layout_include_order";
  fs::create_directories(dir);
  const struct {
    const char* text;
    int line;
  } cases[] = {
      {"#pragma once\n// c\n/* a\n b */\n#include <x>\n\nint a;\n", 0},
      {"#include \"a.h\"\n#if X\n#include <y>\n#endif\nint a;\n", 0},
      {"int t[] = {\n#include \"lib/table.inc\"\n};\n", 0},
      {"namespace n {}\n\n#include \"lib/b.h\"\n", 3},
      {"#include <x>\nstruct S;\n  #include <y>\n", 3},
      {"/* int a; */\n#include <x>\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const fs::path file = dir / "f.h";
    std::ofstream(file) << c.text;
    EXPECT_EQ(includeAfterCode(file), c.line);
  }
  fs::remove_all(dir);
}

TEST(Layout, HeadersAreIncludedBeforeAnyCode) {
  // A header included below code may lean on that code: it then compiles
  // only where it is included there.
  std::vector<fs::path> files;
  for (const fs::path& dir :
       {kRoot, kRoot / "lib", kRoot / "keybaseclient", kRoot / "tools",
        kRoot / "bench", kRoot / "bench" / "bot"}) {
    for (const fs::path& file : sources(dir)) {
      files.push_back(file);
    }
  }
  for (const fs::directory_entry& e :
       fs::recursive_directory_iterator(kRoot / "tests")) {
    const fs::path ext = e.path().extension();
    if (e.is_regular_file() && (ext == ".h" || ext == ".cpp")) {
      files.push_back(e.path());
    }
  }
  ASSERT_GT(files.size(), 50U);
  for (const fs::path& file : files) {
    EXPECT_EQ(includeAfterCode(file), 0)
        << file.lexically_relative(kRoot).string()
        << " includes a header below its code, at that line";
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
