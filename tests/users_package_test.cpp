// Tests of the .deb package: its control fields, files, man page and systemd unit, as a user unpacks them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gst/gst.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lifecycle.hpp"
#include "orderly_end.hpp"
#include "test_support.hpp"
#include "users_support.hpp"

namespace fs = std::filesystem;

static const std::string kDebDir = KORVANTA_DEB_DIR;

// The package, built by the ctest fixture or here when the binary runs alone.
static std::string deb_path()
{
  auto find = [] {
    std::string found;
    if (fs::is_directory(kDebDir))
      for (const auto &e : fs::directory_iterator(kDebDir))
        if (e.path().extension() == ".deb")
          found = e.path();
    return found;
  };
  std::string deb = find();
  if (deb.empty()) {
    run_program({KORVANTA_CPACK, "--config", std::string(KORVANTA_BUILD_DIR) + "/CPackConfig.cmake", "-G", "DEB",
                 "-B", kDebDir},
                120000);
    deb = find();
  }
  return deb;
}

// The package unpacked with dpkg-deb into a scratch directory, once per process.
static std::string unpacked_root()
{
  static std::string root;
  if (root.empty()) {
    std::string deb = deb_path();
    if (deb.empty())
      return "";
    std::string dir = scratch_dir() + "/root";
    RunResult r = run_program({"dpkg-deb", "-x", deb, dir}, 30000);
    if (r.status == 0)
      root = dir;
  }
  return root;
}

static std::string control_field(const std::string &field)
{
  RunResult r = run_program({"dpkg-deb", "-f", deb_path(), field}, 10000);
  std::string value = r.out;
  while (!value.empty() && (value.back() == '\n' || value.back() == ' '))
    value.pop_back();
  return value;
}

class Package : public ::testing::Test {
protected:
  void SetUp() override
  {
    if (!have_program("dpkg-deb"))
      GTEST_SKIP() << "dpkg-deb missing";
    root = unpacked_root();
    ASSERT_FALSE(root.empty()) << "the .deb could not be built or unpacked";
  }
  std::string root;
};

TEST_F(Package, ControlFieldsNameTheProgramAndItsLibraries)
{
  EXPECT_EQ(control_field("Package"), "korvanta");
  EXPECT_EQ(control_field("Version"), KORVANTA_VERSION);
  RunResult arch = run_program({"dpkg", "--print-architecture"});
  EXPECT_EQ(control_field("Architecture") + "\n", arch.out);
  EXPECT_FALSE(control_field("Maintainer").empty());
  std::string depends = control_field("Depends");
  for (const char *dep : {"libgstreamer1.0-0", "libsrt", "gstreamer1.0-plugins-base", "gstreamer1.0-plugins-good"})
    EXPECT_NE(depends.find(dep), std::string::npos) << dep << " not in: " << depends;
}

TEST_F(Package, BinaryIsTheProgram)
{
  std::string bin = root + "/usr/bin/korvanta";
  ASSERT_EQ(access(bin.c_str(), X_OK), 0) << bin;
  RunResult r = run_program({bin, "-v"}, 10000);
  EXPECT_EQ(r.status, 0);
  RunResult built = run_korvanta({"-v"}, 10000);
  EXPECT_EQ(r.out, built.out);
  EXPECT_FALSE(r.out.empty());
}

TEST_F(Package, HoldsEveryExampleUnchanged)
{
  std::string docs = root + "/usr/share/doc/korvanta/examples";
  int compared = 0;
  for (const char *sub : {"pipelines", "overlay"}) {
    fs::path source = fs::path(KORVANTA_SOURCE_DIR) / "examples" / sub;
    for (const auto &e : fs::directory_iterator(source)) {
      fs::path packaged = fs::path(docs) / sub / e.path().filename();
      ASSERT_TRUE(fs::exists(packaged)) << packaged;
      EXPECT_EQ(read_file(packaged), read_file(e.path())) << packaged;
      ++compared;
    }
  }
  EXPECT_GE(compared, 8);
  EXPECT_EQ(read_file(docs + "/korvanta.default"),
            read_file(std::string(KORVANTA_SOURCE_DIR) + "/packaging/korvanta.default"));
}

// Debian requires a copyright file in the machine-readable format: a header
// paragraph, then paragraphs of "Field: value" lines (continuations indented)
// of which at least one covers the files with a copyright and a licence.
TEST_F(Package, CopyrightFileInDebianFormat)
{
  std::string path = root + "/usr/share/doc/korvanta/copyright";
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  std::vector<std::map<std::string, std::string>> paragraphs(1);
  std::stringstream lines(read_file(path));
  std::string line, last_field;
  while (std::getline(lines, line)) {
    if (line.empty()) {
      if (!paragraphs.back().empty())
        paragraphs.emplace_back();
      continue;
    }
    if (line[0] == ' ') {
      ASSERT_FALSE(last_field.empty()) << "continuation without a field: " << line;
      paragraphs.back()[last_field] += "\n" + line.substr(1);
      continue;
    }
    auto colon = line.find(": ");
    ASSERT_NE(colon, std::string::npos) << "not a field: " << line;
    last_field = line.substr(0, colon);
    EXPECT_EQ(paragraphs.back().count(last_field), 0u) << last_field << " twice";
    paragraphs.back()[last_field] = line.substr(colon + 2);
  }
  if (paragraphs.back().empty())
    paragraphs.pop_back();
  ASSERT_GE(paragraphs.size(), 2u);
  EXPECT_EQ(paragraphs[0]["Format"], "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/");
  EXPECT_EQ(paragraphs[0]["Upstream-Name"], "korvanta");
  bool all_files = false;
  for (size_t i = 1; i < paragraphs.size(); ++i) {
    auto &p = paragraphs[i];
    EXPECT_FALSE(p["Files"].empty()) << "paragraph " << i;
    EXPECT_FALSE(p["Copyright"].empty()) << "paragraph " << i;
    // A licence named without its text needs a paragraph of its own with the text.
    EXPECT_NE(p["License"].find('\n'), std::string::npos) << "paragraph " << i << " has no licence text";
    all_files = all_files || p["Files"] == "*";
  }
  EXPECT_TRUE(all_files) << "no paragraph covers Files: *";
}

// Package names in a Depends field, without versions; each alternative counts.
static std::set<std::string> dependency_names(const std::string &field)
{
  std::set<std::string> names;
  std::regex name(R"((^|[,|])\s*([a-z0-9][a-z0-9+.-]*))");
  for (std::sregex_iterator it(field.begin(), field.end(), name), end; it != end; ++it)
    names.insert((*it)[2]);
  return names;
}

// The Debian package that holds a file, or "" when none does.
static std::string owning_package(const std::string &file)
{
  std::error_code ec;
  // dpkg knows the files by their path under /usr (/lib is a link there).
  std::string path = fs::canonical(file, ec).string();
  RunResult r = run_program({"dpkg-query", "-S", ec ? file : path}, 10000);
  if (r.status != 0)
    return "";
  return r.out.substr(0, r.out.find(':'));
}

// Every element of the runnable examples comes from a plug-in whose package
// the .deb depends on, so that they run on a machine with nothing but it.
TEST_F(Package, DependsOnThePluginsOfTheRunnableExamples)
{
  if (!have_program("dpkg-query"))
    GTEST_SKIP() << "dpkg-query missing";
  std::set<std::string> depends = dependency_names(control_field("Depends"));
  ASSERT_FALSE(depends.empty());
  gst_init(nullptr, nullptr);

  std::string dir = root + "/usr/share/doc/korvanta/examples/pipelines";
  std::vector<std::string> files = files_with_suffix(dir, ".pipeline");
  ASSERT_GE(files.size(), 2u);
  std::set<std::string> checked;
  for (const std::string &file : files) {
    std::string text = read_file(dir + "/" + file);
    std::vector<std::string> missing = missing_elements(text);
    if (!missing.empty())
      GTEST_SKIP() << "plug-in missing for " << missing[0] << " (" << file << ")";
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(text.c_str(), &error);
    ASSERT_NE(pipeline, nullptr) << file << ": " << (error ? error->message : "");
    ASSERT_EQ(error, nullptr) << file << ": " << error->message;

    GstIterator *it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      GstElement *element = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory *factory = gst_element_get_factory(element);
      g_autoptr(GstPlugin) plugin = factory ? gst_plugin_feature_get_plugin(GST_PLUGIN_FEATURE(factory)) : nullptr;
      const char *filename = plugin ? gst_plugin_get_filename(plugin) : nullptr;
      std::string what = std::string(GST_OBJECT_NAME(element)) + " in " + file;
      g_value_reset(&item);
      if (filename == nullptr) {
        ADD_FAILURE() << "no plug-in file for " << what;
        continue;
      }
      std::string package = owning_package(filename);
      if (package.empty()) {
        gst_iterator_free(it);
        gst_object_unref(pipeline);
        GTEST_SKIP() << filename << " (" << what << ") is not from a Debian package";
      }
      EXPECT_TRUE(depends.count(package)) << what << " needs " << package << ", not in Depends";
      checked.insert(package);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    gst_object_unref(pipeline);
  }
  // the core elements, the test sources and the encoders at least
  EXPECT_GE(checked.size(), 4u);
}

// The settings example names files: those under /usr come with the package,
// and the directory of each one in /etc exists once the package is installed
// (the settings file itself is the user's copy).
TEST_F(Package, TheSettingsExampleNamesPathsThatExist)
{
  std::string settings = read_file(root + "/usr/share/doc/korvanta/examples/korvanta.default");
  ASSERT_FALSE(settings.empty());
  std::regex absolute(R"((^|[\s="'])(/(etc|usr)/[A-Za-z0-9_.+/-]+))");
  int in_etc = 0;
  for (std::sregex_iterator it(settings.begin(), settings.end(), absolute), end; it != end; ++it) {
    std::string text = (*it)[2];
    while (text.ends_with('.')) // the end of a sentence
      text.pop_back();
    fs::path named = text;
    if (named == "/etc/default/korvanta")
      continue;
    if ((*it)[3] == "usr") {
      EXPECT_TRUE(fs::exists(root / named.relative_path())) << named << " is not in the package";
      continue;
    }
    ++in_etc;
    fs::path dir = root / named.parent_path().relative_path();
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << named.parent_path() << " is not in the package";
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
  }
  EXPECT_GE(in_etc, 1) << "no file in /etc named in:\n" << settings;
}

// The man page as man shows it, in plain ASCII at 80 columns.
static RunResult render_man_page(const std::string &path)
{
  return run_program({"man", "--warnings", "-l", path}, 30000, {"LC_ALL=C", "MANWIDTH=80", "MAN_KEEP_FORMATTING="});
}

TEST_F(Package, ManPageRendersWithoutWarnings)
{
  if (!have_program("man"))
    GTEST_SKIP() << "man missing";
  std::string page = root + "/usr/share/man/man1/korvanta.1.gz";
  ASSERT_TRUE(fs::exists(page)) << page;
  RunResult r = render_man_page(page);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  for (const char *section : {"NAME", "SYNOPSIS", "OPTIONS", "PIPELINE FILE", "BITRATE SETTINGS FILE",
                              "PASSPHRASE FILE", "OVERLAY CONFIGURATION FILE", "SIGNALS", "EXIT STATUS", "FILES"})
    EXPECT_NE(r.out.find(std::string("\n") + section + "\n"), std::string::npos) << section;
}

// The usage text of the program is the list of options; the man page must
// keep up with it, and with the version and the element names it looks for.
TEST_F(Package, ManPageDocumentsWhatTheProgramOffers)
{
  if (!have_program("man"))
    GTEST_SKIP() << "man missing";
  RunResult page = render_man_page(root + "/usr/share/man/man1/korvanta.1.gz");
  ASSERT_EQ(page.status, 0);
  std::string text = page.out;

  RunResult usage = run_korvanta({}, 10000);
  ASSERT_EQ(usage.status, 1);
  std::regex option_line(R"(^  (-[a-zA-Z])\b)");
  std::stringstream lines(usage.err);
  std::string line;
  int options = 0;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, option_line))
      continue;
    ++options;
    // An option is documented by a tagged paragraph at the man page's indent.
    EXPECT_TRUE(std::regex_search(text, std::regex("\n       " + m[1].str() + "( |\n)"))) << m[1];
  }
  EXPECT_EQ(options, 12) << usage.err;

  RunResult version = run_korvanta({"-v"});
  std::string v = version.out.substr(0, version.out.find('\n'));
  ASSERT_FALSE(v.empty());
  EXPECT_NE(text.find(v), std::string::npos) << v;
  // The footer names the package's version, which the build writes into the page.
  EXPECT_NE(text.find("korvanta " KORVANTA_VERSION " "), std::string::npos) << text.substr(text.rfind('\n', text.size() - 2));

  // Each element name heads a tagged paragraph, alone or with its twin.
  for (const char *name : {"appsink", "venc_bps", "venc_kbps", "a_delay", "v_delay", "ptsfixup", "overlay"})
    EXPECT_TRUE(std::regex_search(text, std::regex(std::string("\n       ([a-z_]+, )?") + name + "(,|\n)"))) << name;
}

// A passphrase is the user's own: the package brings none, no file under
// /etc at all (only the directory for the user's files), and its settings
// example does not start with -k.
TEST_F(Package, ShipsNoPassphraseFile)
{
  if (fs::exists(root + "/etc")) {
    for (const auto &e : fs::recursive_directory_iterator(root + "/etc"))
      EXPECT_TRUE(e.is_directory()) << e.path();
  }
  for (const auto &e : fs::recursive_directory_iterator(root)) {
    std::string name = e.path().filename();
    EXPECT_EQ(name.find("passphrase"), std::string::npos) << e.path();
  }
  std::string settings = read_file(root + "/usr/share/doc/korvanta/examples/korvanta.default");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(settings, m, std::regex("\nKORVANTA_OPTIONS=(.*)\n")));
  EXPECT_EQ(m[1].str().find("-k"), std::string::npos) << m[1];
}

// key=value lines of a systemd unit; a key given twice keeps all its values.
static std::multimap<std::string, std::string> unit_entries(const std::string &text)
{
  std::multimap<std::string, std::string> entries;
  std::stringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#' || line[0] == '[')
      continue;
    auto eq = line.find('=');
    if (eq != std::string::npos)
      entries.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return entries;
}

static std::string entry(const std::multimap<std::string, std::string> &entries, const std::string &key)
{
  auto it = entries.find(key);
  return it == entries.end() ? "" : it->second;
}

TEST_F(Package, SystemdUnitRestartsTheInstalledBinaryAndReloadsWithSighup)
{
  std::string unit_path = root + "/usr/lib/systemd/system/korvanta.service";
  std::string unit = read_file(unit_path);
  ASSERT_FALSE(unit.empty()) << unit_path;
  auto entries = unit_entries(unit);

  // The program ends on every fault with status 0: only "always" restarts it,
  // and systemd must never stop trying.
  EXPECT_EQ(entry(entries, "Restart"), "always");
  int restart_sec = atoi(entry(entries, "RestartSec").c_str());
  EXPECT_GE(restart_sec, 1);
  EXPECT_LE(restart_sec, 5);
  EXPECT_EQ(entry(entries, "StartLimitIntervalSec"), "0");
  EXPECT_EQ(entry(entries, "ExecReload"), "/bin/kill -HUP $MAINPID");
  // The forced exit comes at the latest 12 s after SIGTERM (the largest
  // latency, with its round-trip time and margin); systemd must wait longer.
  EXPECT_GT(atoi(entry(entries, "TimeoutStopSec").c_str()),
            static_cast<int>(forced_exit_seconds(teardown_wait_ms(Ending::orderly, orderly_end_window_ms(10000, 1e9)))));

  std::string exec = entry(entries, "ExecStart");
  std::string binary = exec.substr(0, exec.find(' '));
  EXPECT_EQ(binary, "/usr/bin/korvanta");
  EXPECT_EQ(access((root + binary).c_str(), X_OK), 0) << "ExecStart names " << binary;

  // Every setting that ExecStart uses is in the shipped settings example.
  EXPECT_EQ(entry(entries, "EnvironmentFile"), "/etc/default/korvanta");
  std::string settings = read_file(root + "/usr/share/doc/korvanta/examples/korvanta.default");
  std::regex variable(R"(\$\{?([A-Z_]+)\}?)");
  int used = 0;
  for (std::sregex_iterator it(exec.begin(), exec.end(), variable), end; it != end; ++it) {
    ++used;
    EXPECT_TRUE(std::regex_search(settings, std::regex("(^|\n)" + (*it)[1].str() + "=")))
        << (*it)[1] << " is not set in korvanta.default";
  }
  EXPECT_EQ(used, 4);
}

TEST_F(Package, SystemdUnitPassesSystemdAnalyze)
{
  if (!have_program("systemd-analyze"))
    GTEST_SKIP() << "systemd-analyze missing";
  // Verified in a copy that names the unpacked binary, which exists here.
  std::string unit = read_file(root + "/usr/lib/systemd/system/korvanta.service");
  ASSERT_FALSE(unit.empty());
  std::string bin = root + "/usr/bin/korvanta";
  unit = std::regex_replace(unit, std::regex("ExecStart=/usr/bin/korvanta"), "ExecStart=" + bin);
  std::string dir = scratch_dir() + "/unit";
  fs::create_directories(dir);
  std::string copy = write_temp_file("unit/korvanta.service", unit);
  RunResult r = run_program({"systemd-analyze", "verify", "--man=no", copy}, 30000, {"SYSTEMD_LOG_LEVEL=warning"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// cmake --install with a prefix of the user's choice: the unit must name the
// binary where it was installed, not where the package puts it.
TEST(Install, PlacesEverythingUnderThePrefix)
{
  std::string prefix = scratch_dir() + "/prefix";
  RunResult r = run_program({KORVANTA_CMAKE, "--install", KORVANTA_BUILD_DIR, "--prefix", prefix}, 60000);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(access((prefix + "/bin/korvanta").c_str(), X_OK), 0);
  EXPECT_TRUE(fs::exists(prefix + "/share/man/man1/korvanta.1.gz"));
  EXPECT_TRUE(fs::exists(prefix + "/share/doc/korvanta/examples/pipelines/x264.pipeline"));
  EXPECT_TRUE(fs::exists(prefix + "/share/doc/korvanta/examples/overlay/circles.conf"));
  EXPECT_TRUE(fs::exists(prefix + "/share/doc/korvanta/copyright"));
  std::string unit = read_file(prefix + "/lib/systemd/system/korvanta.service");
  EXPECT_NE(unit.find("\nExecStart=" + prefix + "/bin/korvanta "), std::string::npos) << unit;
}
