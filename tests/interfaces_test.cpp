// Tests of the interface registry and of sampling against a fake sysfs tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "interfaces.hpp"
#include "test_support.hpp"
#include "overlay.hpp"

// This file's overlay record, as main's run holds it: its settings and registry.
static OverlayState overlay_state;
static NetOverlaySettings &settings = overlay_state.settings;
static NetOverlayRegistry &registry = overlay_state.registry;

namespace {

struct Rgb {
  double red, green, blue;
};

// Colours an interface gets when its label names none. Tests index this with the registration
// position modulo 4, so the fifth interface has the first colour again.
constexpr Rgb kPalette[4] = {
    {0.925, 0, 0.478}, {0.941, 0.067, 0}, {0.184, 0.478, 0.949}, {0.133, 0.827, 0.933}};
// The colour written as #ff8800 in labels: 0xff is 255/255 and 0x88 is 136/255.
constexpr Rgb kOrange = {1.0, 136 / 255.0, 0.0};

// Compares with gtest's tolerance of a few units in the last place, because components may come
// from a division by 255. The text in what tells the cases of a loop apart when one fails.
void expect_color(const NetOverlayInterface &entry, const Rgb &c, const std::string &what)
{
  EXPECT_DOUBLE_EQ(entry.red, c.red) << what;
  EXPECT_DOUBLE_EQ(entry.green, c.green) << what;
  EXPECT_DOUBLE_EQ(entry.blue, c.blue) << what;
}

// A fake sysfs tree: a directory laid out like /sys/class/net with only the files the registry reads.
class InterfaceRegistry : public ::testing::Test {
protected:
  void SetUp() override
  {
    // All tests of this file share one registry, so each starts from an empty one, with the
    // palette back at its first colour.
    registry = NetOverlayRegistry{};
    static int serial = 0;
    // The process id keeps test processes running at the same time apart, and the serial number
    // keeps the tests within one process apart.
    root_ = scratch_dir() + "/sysfs-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override
  {
    std::filesystem::remove_all(root_);
    registry = NetOverlayRegistry{};
  }

  void make_interface(const std::string &name) { std::filesystem::create_directories(root_ + "/" + name + "/statistics"); }
  void write(const std::string &name, const std::string &leaf, const std::string &text)
  {
    // An output stream creates a file but not its directories, so the interface's directory has to
    // exist first.
    make_interface(name);
    // Truncating matters when a shorter value replaces a longer one: no old digits may remain
    // behind it. The temporary stream is closed at the end of the statement, so the text is on
    // file before the next read.
    std::ofstream(root_ + "/" + name + "/" + leaf, std::ios::trunc) << text;
  }
  void set_carrier(const std::string &name, const std::string &text) { write(name, "carrier", text); }
  void set_tx(const std::string &name, uint64_t bytes)
  {
    write(name, "statistics/tx_bytes", std::to_string(bytes) + "\n");
  }
  void up(const std::string &name, uint64_t bytes)
  {
    set_carrier(name, "1\n");
    set_tx(name, bytes);
  }
  // Registration already reads the carrier and the counter under root_, so a test that wants a
  // base value must write the files before it calls this.
  void add(const char *name, const char *label = nullptr) { add_net_overlay_interface(registry, name, label, root_.c_str()); }
  // The elapsed time is passed in, not measured, so tests get exact rates without waiting.
  void sample(uint64_t elapsed_ms) { sample_net_overlay_interfaces(registry, elapsed_ms, root_.c_str()); }

  // Looks an interface up by name through interface_index, since a sample's position shifts when
  // interfaces before it are down. Returns null for an interface that is not active. The pointer
  // leads into the registry's own array, so fetch it again after another pass.
  const InterfaceSample *find_sample(const char *name) const
  {
    for (int i = 0; i < registry.active_sample_count; ++i) {
      if (strcmp(registry.net_overlay_interfaces[registry.active_samples[i].interface_index].name, name) == 0)
        return &registry.active_samples[i];
    }
    return nullptr;
  }

  std::string root_;
};

} // namespace

// Names become path components under the sysfs root, so a slash or a bare "." or ".." would lead
// to another directory. The limit of 15 characters is Linux's own: 16 bytes with the terminator.
TEST_F(InterfaceRegistry, NameRules)
{
  struct Case {
    const char *name;
    bool accepted;
  };
  const Case cases[] = {
      {"eth0", true},
      {"abcdefghijklmno", true},   // 15 characters
      {"abcdefghijklmnop", false}, // 16
      {"lo", false},
      {"lo0", true},
      {"LO", true},
      {"eth0.100", true},
      {"wl_an-1.x", true},
      {"eth0:1", false},
      {"et h0", false},
      {"eth0/x", false},
      {".", false},  // the sysfs root itself
      {"..", false}, // its parent
      {"...", true},
      {"eth\xC3\xA4", false},
      {"", false},
      {nullptr, false},
  };
  for (const Case &c : cases) {
    // With an empty registry for each case the count is exactly 1 or 0, and no earlier name can
    // cause a refusal as a duplicate or for lack of space.
    registry = NetOverlayRegistry{};
    add(c.name, "x");
    EXPECT_EQ(registry.net_overlay_interface_count, c.accepted ? 1 : 0) << (c.name ? c.name : "(null)");
    if (c.accepted && registry.net_overlay_interface_count == 1) {
      EXPECT_STREQ(registry.net_overlay_interfaces[0].name, c.name);
    }
  }
}

// The registry has eight places. A further name is turned away and does not push out an earlier
// one.
TEST_F(InterfaceRegistry, NinthNameIsRefused)
{
  const char *names[] = {"a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8"};
  for (const char *n : names)
    add(n);
  ASSERT_EQ(registry.net_overlay_interface_count, 8);
  EXPECT_STREQ(registry.net_overlay_interfaces[7].name, "a7");
  for (int i = 0; i < 8; ++i)
    EXPECT_STRNE(registry.net_overlay_interfaces[i].name, "a8");
}

TEST_F(InterfaceRegistry, DuplicateKeepsFirstLabelAndColour)
{
  add("eth0", "Erste | #ff8800");
  add("eth0", "Zweite | #00ff00");
  add("ETH0", "Gross"); // letter case counts: another name
  ASSERT_EQ(registry.net_overlay_interface_count, 2);
  EXPECT_STREQ(registry.net_overlay_interfaces[0].label, "Erste");
  expect_color(registry.net_overlay_interfaces[0], kOrange, "eth0");
  EXPECT_STREQ(registry.net_overlay_interfaces[1].name, "ETH0");
  // the refused duplicate took no palette slot
  expect_color(registry.net_overlay_interfaces[1], kPalette[1], "ETH0");
}

// The text is split at its last bar, as "a|b|#ff8800" shows, and what follows is dropped from the
// label even if it is no colour. A missing or empty text falls back to the interface name, while a
// bar with nothing before it gives an empty label. A colour without a bar stays part of the text.
TEST_F(InterfaceRegistry, LabelTextAndColour)
{
  struct Case {
    const char *label;
    std::string expected_label;
    bool orange; // else palette colour 0
  };
  // The cut at 46 characters comes before the split: 42 letters and the bar leave room for "#ff"
  // only, which is no complete colour, so the palette applies. The stored label then holds at most
  // 31 characters.
  const std::string fifty = std::string(42, 'L') + "|#ff8800"; // loses "8800"
  const std::string forty = std::string(40, 'M');
  // 38 letters, the bar and the 7 characters of the colour make exactly 46, so the colour is read
  // although the label itself is still shortened to 31.
  const std::string just_fits = std::string(38, 'K') + "|#ff8800"; // 46 characters
  const Case cases[] = {
      {"Modem | #ff8800", "Modem", true},
      {"|#ff8800", "", true},
      {"   |  ff8800  ", "", true},
      {"A|B", "A", false},
      {"", "eth0", false},
      {nullptr, "eth0", false},
      {"  Kabel  ", "Kabel", false},
      {"Modem|", "Modem", false},
      {"a|b|#ff8800", "a|b", true},
      {"Modem #ff8800", "Modem #ff8800", false},
      {fifty.c_str(), std::string(31, 'L'), false},
      {forty.c_str(), std::string(31, 'M'), false},
      // the 46-character work buffer also keeps a colour that just fits
      {just_fits.c_str(), std::string(31, 'K'), true},
  };
  ASSERT_EQ(fifty.size(), 50u);
  for (const Case &c : cases) {
    registry = NetOverlayRegistry{};
    std::string label = c.label ? c.label : "";
    add("eth0", c.label ? label.c_str() : nullptr);
    ASSERT_EQ(registry.net_overlay_interface_count, 1);
    EXPECT_EQ(std::string(registry.net_overlay_interfaces[0].label), c.expected_label) << "'" << label << "'";
    expect_color(registry.net_overlay_interfaces[0], c.orange ? kOrange : kPalette[0], "'" + label + "'");
  }
}

// A colour is given at registration and then belongs to the entry. Here wwan0, eth0, wlan0 and
// usb0 take colours 0 to 3 and eth1, the fifth, takes 0 again. Sorting must move the whole entry
// and not hand out colours anew.
TEST_F(InterfaceRegistry, PaletteFollowsRegistrationOrderAndSurvivesTheSort)
{
  const char *order[] = {"wwan0", "eth0", "wlan0", "usb0", "eth1"};
  for (const char *n : order)
    add(n);
  ASSERT_EQ(registry.net_overlay_interface_count, 5);
  for (int i = 0; i < 5; ++i)
    expect_color(registry.net_overlay_interfaces[i], kPalette[i % 4], order[i]);

  sort_net_overlay_interfaces(registry);
  struct After {
    const char *name;
    int palette;
  };
  // Each number is the name's position in the registration order modulo 4: eth0 was second and
  // keeps 1, eth1 was fifth and keeps 4 % 4 = 0.
  const After after[] = {{"eth0", 1}, {"eth1", 0}, {"usb0", 3}, {"wlan0", 2}, {"wwan0", 0}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_STREQ(registry.net_overlay_interfaces[i].name, after[i].name);
    EXPECT_STREQ(registry.net_overlay_interfaces[i].label, after[i].name);
    expect_color(registry.net_overlay_interfaces[i], kPalette[after[i].palette], after[i].name);
  }
}

// Plain byte comparison, independent of locale: 'E' (0x45) comes before '_' (0x5F), and that
// before 'e' (0x65). Digits are not read as numbers; eth1 precedes eth10 because it is a prefix of
// it.
TEST_F(InterfaceRegistry, SortIsByteOrder)
{
  const char *order[] = {"eth1", "Eth0", "eth10", "eth0", "_x"};
  for (const char *n : order)
    add(n);
  sort_net_overlay_interfaces(registry);
  const char *sorted[] = {"Eth0", "_x", "eth0", "eth1", "eth10"};
  for (int i = 0; i < 5; ++i)
    EXPECT_STREQ(registry.net_overlay_interfaces[i].name, sorted[i]);
}

// Only the number 1 means carrier. Other numbers, text, an empty file and a missing file all give
// 0, so a caller need not tell "down" from "unreadable".
TEST_F(InterfaceRegistry, CarrierFile)
{
  struct Case {
    const char *content; // nullptr: no file
    int expected;
  };
  const Case cases[] = {
      {"1\n", 1}, {"1", 1}, {" 1\n", 1}, {"0\n", 0}, {"2\n", 0}, {"-1\n", 0},
      {"", 0},    {"x\n", 0}, {nullptr, 0},
  };
  for (const Case &c : cases) {
    // Clears what the previous case wrote; otherwise the case without a file would find the old
    // one.
    std::filesystem::remove_all(root_ + "/eth0");
    make_interface("eth0");
    if (c.content)
      set_carrier("eth0", c.content);
    EXPECT_EQ(interface_has_carrier("eth0", root_.c_str()), c.expected) << (c.content ? c.content : "(none)");
  }
  EXPECT_EQ(interface_has_carrier("nosuch", root_.c_str()), 0);
}

// A failed read returns -1 and leaves the caller's variable as it was, which the start value 77
// makes visible. The largest 64-bit value is accepted and the next one refused instead of being
// clamped. The minus sign needs its own refusal, because strtoull would accept "-5" and wrap it to
// a huge number.
TEST_F(InterfaceRegistry, TxBytesFile)
{
  struct Case {
    const char *content; // nullptr: no file
    int result;
    uint64_t counter;
  };
  constexpr uint64_t kUntouched = 77;
  const Case cases[] = {
      {"123\n", 0, 123},
      {"0\n", 0, 0},
      {"18446744073709551615\n", 0, UINT64_MAX},
      {"18446744073709551616\n", -1, kUntouched},
      {"-5\n", -1, kUntouched},
      {"x\n", -1, kUntouched},
      {"", -1, kUntouched},
      {nullptr, -1, kUntouched},
  };
  for (const Case &c : cases) {
    std::filesystem::remove_all(root_ + "/eth0");
    make_interface("eth0");
    if (c.content)
      write("eth0", "statistics/tx_bytes", c.content);
    uint64_t counter = kUntouched;
    EXPECT_EQ(read_tx_bytes("eth0", &counter, root_.c_str()), c.result) << (c.content ? c.content : "(none)");
    EXPECT_EQ(counter, c.counter) << (c.content ? c.content : "(none)");
  }
}

// A first sample needs both carrier 1 and a readable counter. The other three entries each lack
// something: eth1 has no carrier, eth2 no counter and eth3 no directory. They are registered all
// the same, with has_sample and the base at 0.
TEST_F(InterfaceRegistry, RegistrationTakesTheFirstSample)
{
  up("eth0", 5000);
  set_carrier("eth1", "0\n");
  set_tx("eth1", 6000);
  set_carrier("eth2", "1\n"); // no counter file
  add("eth0");
  add("eth1");
  add("eth2");
  add("eth3"); // not present at all
  ASSERT_EQ(registry.net_overlay_interface_count, 4);
  EXPECT_EQ(registry.net_overlay_interfaces[0].has_sample, 1);
  EXPECT_EQ(registry.net_overlay_interfaces[0].last_tx_bytes, 5000u);
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(registry.net_overlay_interfaces[i].has_sample, 0) << i;
    EXPECT_EQ(registry.net_overlay_interfaces[i].last_tx_bytes, 0u) << i;
  }
}

TEST_F(InterfaceRegistry, DiscoveryListsTheTreeWithoutLoopbackAndStopsAtEight)
{
  make_interface("lo");
  make_interface("bad:name");
  const char *names[] = {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9"};
  for (const char *n : names)
    make_interface(n);
  // Only n3 gets files with values, so it alone can have a sample after discovery. It is among the
  // first eight names and therefore stays in the list.
  up("n3", 100);
  discover_net_overlay_interfaces(registry, root_.c_str());
  ASSERT_EQ(registry.net_overlay_interface_count, 8);
  for (int i = 0; i < 8; ++i) {
    // Ten names are valid for eight places. Finding the letter n in front of each entry shows that
    // neither lo nor the name with a colon took one.
    const NetOverlayInterface &e = registry.net_overlay_interfaces[i];
    EXPECT_STRNE(e.name, "lo");
    EXPECT_STRNE(e.name, "bad:name");
    EXPECT_EQ(e.name[0], 'n');
    EXPECT_STREQ(e.label, e.name);
    expect_color(e, kPalette[i % 4], e.name);
    EXPECT_EQ(e.has_sample, strcmp(e.name, "n3") == 0 ? 1 : 0) << e.name;
  }
}

// With more interfaces than places the first eight names in byte order are shown, the same
// set on every start, whatever order the directory lists them in; names that are refused
// take no place.
TEST_F(InterfaceRegistry, DiscoveryKeepsTheFirstEightNames)
{
  for (const char *n : {"wwan3", "eth0", "zz9", "lo", "wlan0", "usb0", "bad:name", "eth1", "bond0", "wwan0", "eth10",
                        "eth2", "enp1s0", "a0", "a-very-long-name-x"})
    make_interface(n);
  up("eth10", 5);
  // Twelve of the fifteen names are valid, so wlan0, wwan0, wwan3 and zz9 fall off the end. The
  // 18-character name sorts before a0 and bad:name before bond0: if a refused name used up a
  // place, usb0 would be missing from the result.
  discover_net_overlay_interfaces(registry, root_.c_str());
  const char *expected[] = {"a0", "bond0", "enp1s0", "eth0", "eth1", "eth10", "eth2", "usb0"};
  ASSERT_EQ(registry.net_overlay_interface_count, 8);
  for (int i = 0; i < 8; ++i) {
    const NetOverlayInterface &e = registry.net_overlay_interfaces[i];
    EXPECT_STREQ(e.name, expected[i]) << i;
    EXPECT_STREQ(e.label, expected[i]) << i;
    // registered in name order, so the palette follows it too
    expect_color(e, kPalette[i % 4], e.name);
    EXPECT_EQ(e.has_sample, strcmp(e.name, "eth10") == 0 ? 1 : 0) << e.name;
  }
}

TEST_F(InterfaceRegistry, DiscoveryOfFewInterfacesTakesThemAllInNameOrder)
{
  for (const char *n : {"wwan0", "eth1", "lo", "eth0"})
    make_interface(n);
  discover_net_overlay_interfaces(registry, root_.c_str());
  ASSERT_EQ(registry.net_overlay_interface_count, 3);
  EXPECT_STREQ(registry.net_overlay_interfaces[0].name, "eth0");
  EXPECT_STREQ(registry.net_overlay_interfaces[1].name, "eth1");
  EXPECT_STREQ(registry.net_overlay_interfaces[2].name, "wwan0");
}

// A directory that cannot be opened is treated like an empty one: no entries and no error for the
// caller to handle.
TEST_F(InterfaceRegistry, DiscoveryOfMissingDirectoryRegistersNothing)
{
  discover_net_overlay_interfaces(registry, (root_ + "/absent").c_str());
  EXPECT_EQ(registry.net_overlay_interface_count, 0);
}

// The counter of eth1 grows in both rounds, yet without carrier it is neither listed nor given a
// base. Its bytes also stay out of the total, so eth0 has the full 100 percent.
TEST_F(InterfaceRegistry, CarrierZeroIsNeverActive)
{
  up("eth0", 1000);
  set_carrier("eth1", "0\n");
  set_tx("eth1", 1000);
  add("eth0");
  add("eth1");
  for (uint64_t bytes : {2000u, 9000u}) {
    set_tx("eth1", bytes);
    set_tx("eth0", bytes);
    sample(1000);
    ASSERT_EQ(registry.active_sample_count, 1);
    EXPECT_EQ(registry.active_samples[0].interface_index, 0);
    EXPECT_DOUBLE_EQ(registry.active_samples[0].share_percent, 100.0);
    EXPECT_EQ(registry.net_overlay_interfaces[1].has_sample, 0);
    EXPECT_EQ(registry.net_overlay_interfaces[1].last_tx_bytes, 0u);
  }
}

// The rate is the rise in bytes times 8, divided by the milliseconds times 1000: 375000 * 8 /
// (1000 * 1000) = 3 Mbit/s. A share is the interface's part of all bytes in the pass, here 3 of 4,
// or 75 percent. The different start values show that only the rise counts.
TEST_F(InterfaceRegistry, RatesSharesAndTotal)
{
  up("eth0", 1000);
  up("eth1", 50);
  up("eth2", 7);
  add("eth0");
  add("eth1");
  add("eth2");
  set_tx("eth0", 1000 + 375000); // 3 Mbit over 1 s
  set_tx("eth1", 50 + 125000);   // 1 Mbit over 1 s
  sample(1000);
  ASSERT_EQ(registry.active_sample_count, 3);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(registry.active_samples[i].interface_index, i);
  EXPECT_DOUBLE_EQ(registry.active_samples[0].rate_mbps, 3.0);
  EXPECT_DOUBLE_EQ(registry.active_samples[1].rate_mbps, 1.0);
  // An idle interface with carrier stays in the list with zeros; being active depends on the
  // carrier, not on traffic.
  EXPECT_DOUBLE_EQ(registry.active_samples[2].rate_mbps, 0.0);
  EXPECT_DOUBLE_EQ(registry.active_samples[0].share_percent, 75.0);
  EXPECT_DOUBLE_EQ(registry.active_samples[1].share_percent, 25.0);
  EXPECT_DOUBLE_EQ(registry.active_samples[2].share_percent, 0.0);
  EXPECT_DOUBLE_EQ(registry.total_mbps, 4.0);

  // The same bytes over twice the time give half the rate and the same shares.
  set_tx("eth0", 1000 + 2 * 375000);
  // Counters only run on, and the previous pass moved the base to 50 + 125000, so this is again a
  // rise of 125000 bytes.
  set_tx("eth1", 50 + 2 * 125000);
  sample(2000);
  EXPECT_DOUBLE_EQ(registry.active_samples[0].rate_mbps, 1.5);
  EXPECT_DOUBLE_EQ(registry.active_samples[1].rate_mbps, 0.5);
  EXPECT_DOUBLE_EQ(registry.active_samples[0].share_percent, 75.0);
  EXPECT_DOUBLE_EQ(registry.total_mbps, 2.0);
}

// Three equal parts give 33.33... percent each, which a double cannot hold exactly, hence the
// tolerance on the sum.
TEST_F(InterfaceRegistry, SharesAddUpToHundred)
{
  const char *names[] = {"a", "b", "c"};
  for (const char *n : names) {
    up(n, 0);
    add(n);
  }
  set_tx("a", 1);
  set_tx("b", 1);
  set_tx("c", 1);
  sample(700);
  ASSERT_EQ(registry.active_sample_count, 3);
  double sum = 0;
  for (int i = 0; i < 3; ++i)
    sum += registry.active_samples[i].share_percent;
  EXPECT_NEAR(sum, 100.0, 1e-9);
}

// An interface registered while down has no base. Its counter may hold traffic from long before,
// so the first pass with carrier stores the value and reports 0. Measured from zero, eth0 would
// show 900000 * 8 / 1000000 = 7.2 Mbit/s that never flowed in this interval.
TEST_F(InterfaceRegistry, FirstPassAfterComingUpOnlySetsTheBase)
{
  set_carrier("eth0", "0\n");
  set_tx("eth0", 1000);
  // A counter of 0 read at registration is a real base. That is why has_sample exists beside
  // last_tx_bytes: the value alone could not tell "zero bytes" from "not read yet".
  up("eth1", 0);
  add("eth0");
  add("eth1");

  set_carrier("eth0", "1\n");
  set_tx("eth0", 900000);
  set_tx("eth1", 1000);
  sample(1000);
  ASSERT_EQ(registry.active_sample_count, 2);
  const InterfaceSample *s = find_sample("eth0");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->rate_mbps, 0.0);
  EXPECT_EQ(s->share_percent, 0.0);
  EXPECT_DOUBLE_EQ(find_sample("eth1")->share_percent, 100.0);
  EXPECT_DOUBLE_EQ(registry.total_mbps, 0.008); // eth1's 1000 bytes only
  EXPECT_EQ(registry.net_overlay_interfaces[0].last_tx_bytes, 900000u);

  set_tx("eth0", 900000 + 125000);
  set_tx("eth1", 1000);
  sample(1000);
  // Looked up again because the pass has rebuilt the samples. The rise of 125000 bytes since the
  // stored base gives 1 Mbit/s, and as eth1 stood still, eth0 has the whole share.
  s = find_sample("eth0");
  ASSERT_NE(s, nullptr);
  EXPECT_DOUBLE_EQ(s->rate_mbps, 1.0);
  EXPECT_DOUBLE_EQ(s->share_percent, 100.0);
}

// Losing carrier clears both has_sample and the base, so the time spent down is not averaged into
// a later rate.
TEST_F(InterfaceRegistry, GoingDownDropsTheSampleAndComingBackStartsAgain)
{
  up("eth0", 1000);
  add("eth0");
  set_carrier("eth0", "0\n");
  sample(1000);
  EXPECT_EQ(registry.active_sample_count, 0);
  EXPECT_EQ(registry.net_overlay_interfaces[0].has_sample, 0);
  EXPECT_EQ(registry.net_overlay_interfaces[0].last_tx_bytes, 0u);
  EXPECT_EQ(registry.total_mbps, 0.0);

  // An unreadable counter counts as down as well.
  set_carrier("eth0", "1\n");
  std::filesystem::remove(root_ + "/eth0/statistics/tx_bytes");
  sample(1000);
  EXPECT_EQ(registry.active_sample_count, 0);

  set_tx("eth0", 5000);
  // The counter is 4000 above the value seen at registration. A base kept over the outage would
  // give 0.032 Mbit/s; the expected 0 shows that this pass only set a new one.
  sample(1000);
  ASSERT_EQ(registry.active_sample_count, 1);
  EXPECT_EQ(registry.active_samples[0].rate_mbps, 0.0);
  EXPECT_EQ(registry.net_overlay_interfaces[0].last_tx_bytes, 5000u);
}

// The counter is unsigned, so 400 - 1000000 would wrap to nearly 2^64 and show an absurd rate. A
// drop counts as no traffic and the lower value becomes the base. Unlike after a loss of carrier,
// the interface stays active and keeps has_sample.
TEST_F(InterfaceRegistry, CounterThatDropsGivesZeroAndANewBase)
{
  up("eth0", 1000000);
  up("eth1", 0);
  add("eth0");
  add("eth1");
  set_tx("eth0", 400); // interface re-created
  set_tx("eth1", 250);
  sample(1000);
  ASSERT_EQ(registry.active_sample_count, 2);
  EXPECT_EQ(registry.active_samples[0].rate_mbps, 0.0);
  EXPECT_EQ(registry.active_samples[0].share_percent, 0.0);
  EXPECT_DOUBLE_EQ(registry.active_samples[1].share_percent, 100.0);
  // Only the 250 bytes of eth1 enter the total: 250 * 8 / 1000000 = 0.002 Mbit/s.
  EXPECT_DOUBLE_EQ(registry.total_mbps, 0.002);
  EXPECT_EQ(registry.net_overlay_interfaces[0].has_sample, 1);
  EXPECT_EQ(registry.net_overlay_interfaces[0].last_tx_bytes, 400u);

  set_tx("eth0", 400 + 125000);
  set_tx("eth1", 250);
  sample(1000);
  EXPECT_DOUBLE_EQ(registry.active_samples[0].rate_mbps, 1.0);
  EXPECT_DOUBLE_EQ(registry.active_samples[0].share_percent, 100.0);
}

// With no bytes at all the share would be 0 divided by 0. It has to come out as 0, not as NaN,
// which would fail these comparisons.
TEST_F(InterfaceRegistry, NoTrafficGivesZeroSharesAndTotal)
{
  up("eth0", 10);
  up("eth1", 20);
  add("eth0");
  add("eth1");
  sample(2000);
  ASSERT_EQ(registry.active_sample_count, 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(registry.active_samples[i].rate_mbps, 0.0);
    EXPECT_EQ(registry.active_samples[i].share_percent, 0.0);
  }
  EXPECT_EQ(registry.total_mbps, 0.0);
}

// An entry registered before its device exists keeps its place and is tried again on each pass.
// The first pass that finds it sets the base; the next gives 250000 * 8 / (2000 * 1000) = 1
// Mbit/s.
TEST_F(InterfaceRegistry, ConfiguredInterfaceThatAppearsLaterBecomesActive)
{
  add("usb0", "Modem");
  sample(1000);
  EXPECT_EQ(registry.active_sample_count, 0);
  up("usb0", 3000);
  sample(1000);
  ASSERT_EQ(registry.active_sample_count, 1);
  EXPECT_EQ(registry.active_samples[0].rate_mbps, 0.0);
  set_tx("usb0", 3000 + 250000);
  sample(2000);
  EXPECT_DOUBLE_EQ(registry.active_samples[0].rate_mbps, 1.0);
}

// Samples come in registry order, and interface_index is the position after the sort. Index 0 is
// eth0, which is down, so the list starts with 1. The bases read at registration must move along
// with their entries, or the shares of 25 and 75 percent would come out wrong.
TEST_F(InterfaceRegistry, ActiveSamplesFollowTheSortedRegistry)
{
  up("wwan0", 0);
  set_carrier("eth0", "0\n");
  up("eth1", 0);
  add("wwan0");
  add("eth0");
  add("eth1");
  // Sort before sampling: indices stored by an earlier pass would point at other entries
  // afterwards.
  sort_net_overlay_interfaces(registry); // eth0, eth1, wwan0
  set_tx("wwan0", 3000);
  set_tx("eth1", 1000);
  sample(1000);
  ASSERT_EQ(registry.active_sample_count, 2);
  EXPECT_EQ(registry.active_samples[0].interface_index, 1);
  EXPECT_EQ(registry.active_samples[1].interface_index, 2);
  EXPECT_DOUBLE_EQ(registry.active_samples[0].share_percent, 25.0);
  EXPECT_DOUBLE_EQ(registry.active_samples[1].share_percent, 75.0);
}

TEST_F(InterfaceRegistry, OverlongPathIsAFailedReadNotAnotherFile)
{
  // A root of 236 characters: the carrier path fits into the 256-character
  // buffer, the counter path does not, and its cut form names an existing file.
  std::string deep = root_ + "/" + std::string(236 - root_.size() - 1, 'd');
  // The lengths decide the test: "/eth0/carrier" adds 13 for 249 characters, while
  // "/eth0/statistics/tx_bytes" adds 25 for 261, more than the 255 that fit beside the terminator.
  ASSERT_EQ(deep.size(), 236u);
  std::filesystem::create_directories(deep + "/eth0/statistics");
  std::ofstream(deep + "/eth0/carrier") << "1\n";
  std::ofstream(deep + "/eth0/statistics/tx_bytes") << "10\n";
  std::string cut = (deep + "/eth0/statistics/tx_bytes").substr(0, 255);
  ASSERT_EQ(cut, deep + "/eth0/statistics/tx");
  // This is the file a silently shortened path would open: 255 characters end just after "/tx".
  // Reading it would return 999 as if it were the counter.
  std::ofstream(cut) << "999\n";

  EXPECT_EQ(interface_has_carrier("eth0", deep.c_str()), 1);
  // The start value 5 is in neither file, so finding it unchanged shows that nothing was stored
  // from the real counter or from the shortened path.
  uint64_t counter = 5;
  EXPECT_EQ(read_tx_bytes("eth0", &counter, deep.c_str()), -1);
  EXPECT_EQ(counter, 5u);
}
