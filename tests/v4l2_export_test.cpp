// Tests of the built programs' dynamic symbols: ioctl is exported, and is the filter.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

struct DynamicSymbol {
  std::string name;
  std::string type;
  std::string bind;
  std::string visibility;
};

// The symbols a program defines in its dynamic symbol table, as readelf shows them.
std::vector<DynamicSymbol> defined_dynamic_symbols(const std::string &path)
{
  RunResult r = run_program({"readelf", "--dyn-syms", "--wide", path}, 10000);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<DynamicSymbol> symbols;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    // "   55: 00000000000028b0   403 FUNC    GLOBAL DEFAULT   15 ioctl"
    std::istringstream fields(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    if (!(fields >> num >> value >> size >> type >> bind >> vis >> ndx >> name) || num.back() != ':')
      continue;
    if (ndx == "UND")
      continue;
    symbols.push_back({name.substr(0, name.find('@')), type, bind, vis});
  }
  return symbols;
}

std::set<std::string> defined_functions(const std::vector<DynamicSymbol> &symbols)
{
  std::set<std::string> names;
  for (const DynamicSymbol &s : symbols)
    if (s.type == "FUNC" || s.type == "IFUNC")
      names.insert(s.name);
  return names;
}

// The same question to nm: its letters for code are T, W and i (upper or lower case).
std::set<std::string> nm_defined_functions(const std::string &path)
{
  RunResult r = run_program({"nm", "-D", "--defined-only", path}, 10000);
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::string> names;
  std::istringstream lines(r.out);
  std::string value, letter, name;
  while (lines >> value >> letter >> name)
    if (letter == "T" || letter == "t" || letter == "W" || letter == "w" || letter == "i")
      names.insert(name.substr(0, name.find('@')));
  return names;
}

const char *const kPrograms[] = {KORVANTA_BIN_PATH, V4L2_FILTER_TEST_BIN};

TEST(DynamicSymbols, IoctlIsTheOnlyExportedFunction)
{
  for (const char *program : kPrograms) {
    SCOPED_TRACE(program);
    std::vector<DynamicSymbol> symbols = defined_dynamic_symbols(program);
    EXPECT_EQ(defined_functions(symbols), std::set<std::string>{"ioctl"});
    EXPECT_EQ(nm_defined_functions(program), std::set<std::string>{"ioctl"});
    for (const DynamicSymbol &s : symbols) {
      if (s.name == "ioctl") {
        EXPECT_EQ(s.type, "FUNC");
        EXPECT_EQ(s.bind, "GLOBAL");
        EXPECT_EQ(s.visibility, "DEFAULT");
      }
    }
  }
}

// A library loaded into korvanta enumerates the formats of fake devices while
// it is being loaded, before korvanta's main and its own initialisation: its
// calls reach korvanta's ioctl only through the export.
TEST(DynamicSymbols, LibraryCallsReachTheFilterOfTheRealProgram)
{
  RunResult r = run_korvanta({"-v"}, 20000,
                             {std::string("LD_PRELOAD=") + V4L2_FAKE_DEVICE_LIB, "KORVANTA_FAKE_V4L2_PROBE=1"});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "5d0a7e2-tarnvix-network-overlay-1.2.0\n");
  EXPECT_EQ(r.err, "probe Cam Link 4K: 1 listed, 1 reached the device, end errno 22\n"
                   "probe Cam Link 4K Pro: 1 listed, 1 reached the device, end errno 22\n"
                   "probe Cam Link: 3 listed, 4 reached the device, end errno 22\n");
}

} // namespace
