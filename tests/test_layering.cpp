// Which rooms of src/ may include which. The parts a run owns (src/state)
// stand alone; data, likelihood, estimate and the exact engine see only the
// parts they are lent, never the run that owns them; nothing below the
// command line reaches up to it. A new include that breaks this fails here,
// naming the file and the line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

// Rooms each room may include besides itself.
const std::map<std::string, std::set<std::string>> kAllowed = {
    {"state", {}},
    {"data", {"state"}},
    {"likelihood", {"state"}},
    {"estimate", {"state", "likelihood"}},
    {"exact", {"state", "likelihood"}},
    {"import", {"state"}},
    {"output_set", {}},
    {"markers", {"state", "likelihood", "exact"}},
    {"report", {"state", "output_set"}},
    {"models", {"state", "likelihood", "exact"}},
    {"run", {"state", "data", "likelihood", "estimate", "exact", "models"}},
    {"tables", {"state", "data", "likelihood", "run", "models", "markers", "output_set"}},
    {"check", {"state", "data", "likelihood", "run"}},
    {"design", {"state", "likelihood", "exact", "tables", "output_set"}},
    {"cli",
     {"state", "data", "likelihood", "estimate", "exact", "models", "run", "tables", "report", "check", "import",
      "markers", "output_set", "design"}},
};

TEST(Layering, EveryRoomIncludesOnlyTheRoomsBelowIt) {
    const fs::path src = fs::path(QVX_SOURCE_DIR) / "src";
    const std::regex include(R"(^\s*#\s*include\s*"([a-z_]+)/)");
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file()) continue;
        const std::string room = entry.path().parent_path().filename().string();
        auto allowed = kAllowed.find(room);
        ASSERT_NE(allowed, kAllowed.end()) << "room " << room << " has no place in the layering: add it here";
        ++files;
        std::ifstream in(entry.path());
        std::string line;
        int number = 0;
        while (std::getline(in, line)) {
            ++number;
            std::smatch m;
            if (!std::regex_search(line, m, include)) continue;
            const std::string target = m[1];
            if (target == room) continue;
            EXPECT_TRUE(allowed->second.count(target) != 0)
                << fs::relative(entry.path(), src).string() << ":" << number << " includes " << target << "/";
        }
    }
    // The sources were found at all.
    EXPECT_GT(files, 20);
}

}  // namespace
