#include <mvk/registry.h>
#include <win32/errors.h>
#include <win32/winreg.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "registry_fixture.h"

using mvk::registry::CreateKey;
using mvk::registry::KeyIterator;
using mvk::registry::RegistryContext;
using mvk::registry::RegistryKey;
using mvk::registry::ValueEntry;
using mvk::registry::ValueType;

namespace {

using RegistryIterators = RegistryFixture;

const RegistryContext kContext;

// The names come back in the iterator's own order and are not sorted here, so a comparison also
// checks that order.
std::vector<std::string> Names(const RegistryKey& key) {
  std::vector<std::string> names;
  for (auto it = key.begin_keys(); it != key.end_keys(); ++it) names.push_back(it->name);
  return names;
}

TEST_F(RegistryIterators, OneLevelKeys) {
  RegistryKey root = CreateKey(kContext, "HKCU\\Software\\Walk");
  EXPECT_TRUE(root.begin_keys() == root.end_keys());
  EXPECT_TRUE(KeyIterator() == root.end_keys());
  // Created as beta, Alpha, gamma but expected as Alpha, beta, gamma: the walk does not follow the
  // order of creation.
  for (const char* name : {"beta", "Alpha", "gamma"}) CreateKey(kContext, std::string("HKCU\\Software\\Walk\\") + name);
  EXPECT_EQ(Names(root), (std::vector<std::string>{"Alpha", "beta", "gamma"}));

  // The snapshot does not see later changes; copies share it.
  KeyIterator it = root.begin_keys();
  CreateKey(kContext, "HKCU\\Software\\Walk\\delta");
  KeyIterator copy = it;
  // The postfix form hands back the old position, so this reads Alpha while it already stands on
  // beta; copy keeps its own position.
  EXPECT_EQ((*it++).name, "Alpha");
  EXPECT_EQ(it->name, "beta");
  EXPECT_EQ(copy->name, "Alpha");
  EXPECT_TRUE(copy != it);
  // From beta, the first step reaches gamma and the second the end. The new key delta is not met
  // on the way.
  ++it;
  ++it;
  EXPECT_TRUE(it == KeyIterator());
  ++it;  // never past the end
  EXPECT_TRUE(it == KeyIterator());

  // Deleting the keys inside the loop still ends it.
  int steps = 0;
  // This begin_keys takes a new snapshot, which now includes delta, so four keys are deleted. The
  // bound of 10 stops the test if the loop should fail to end.
  for (auto k = root.begin_keys(); k != root.end_keys(); ++k, ++steps) {
    RegistryKey(kContext, "HKCU\\Software\\Walk\\" + k->name).DeleteKey(false);
    ASSERT_LT(steps, 10);
  }
  EXPECT_EQ(steps, 4);
  EXPECT_TRUE(root.begin_keys() == root.end_keys());

  // On a key that is no longer open, each begin equals its end instead of throwing, so a loop over
  // it runs zero times.
  RegistryKey gone = CreateKey(kContext, "HKCU\\Software\\Walk\\gone");
  gone.DeleteKey(false);
  EXPECT_TRUE(gone.begin_keys() == gone.end_keys());
  EXPECT_TRUE(KeyIterator() == gone.end_keys());
  EXPECT_TRUE(gone.begin_values() == gone.end_values());
  EXPECT_TRUE(gone.begin_recursive_keys() == gone.end_recursive_keys());
  EXPECT_TRUE(gone.begin_recursive_values() == gone.end_recursive_values());
}

// Each begin and end reads the key anew: a change between end and begin that leaves the count
// and the sizes as they were (the case in which one snapshot could pass for the other) shows.
TEST_F(RegistryIterators, EveryCallSeesTheChangeBeforeIt) {
  struct Case {
    const char* what;
    std::function<void(RegistryKey&)> before, after;
  };
  const std::vector<Case> cases{
      {"DWORD", [](RegistryKey& k) { k.WriteDWordValue("x", 1); }, [](RegistryKey& k) { k.WriteDWordValue("x", 2); }},
      {"QWORD", [](RegistryKey& k) { k.WriteQWordValue("x", 1); }, [](RegistryKey& k) { k.WriteQWordValue("x", 2); }},
      {"binary", [](RegistryKey& k) { k.WriteBinaryValue("x", {1, 2}); },
       [](RegistryKey& k) { k.WriteBinaryValue("x", {1, 3}); }},
      {"string", [](RegistryKey& k) { k.WriteStringValue("x", "ab"); },
       [](RegistryKey& k) { k.WriteStringValue("x", "ac"); }},
      {"multi-string", [](RegistryKey& k) { k.WriteMultiStringValue("x", {"a", "b"}); },
       [](RegistryKey& k) { k.WriteMultiStringValue("x", {"a", "c"}); }},
      {"type", [](RegistryKey& k) { k.WriteDWordValue("x", 1); },
       [](RegistryKey& k) { k.WriteBinaryValue("x", {1, 0, 0, 0}); }},
      {"name", [](RegistryKey& k) { k.WriteDWordValue("x", 1); },
       [](RegistryKey& k) {
         k.DeleteValue("x");
         k.WriteDWordValue("y", 1);
       }},
      {"non-ASCII name", [](RegistryKey& k) { k.WriteDWordValue("\xC3\xA9", 1); },
       [](RegistryKey& k) {
         k.DeleteValue("\xC3\xA9");
         k.WriteDWordValue("\xC3\xA8", 1);
       }},
  };
  for (const Case& c : cases) {
    RegistryKey key = CreateKey(kContext, "HKCU\\Software\\Changed");
    key.WriteDWordValue("first", 0);
    c.before(key);
    const auto end = key.end_values();
    c.after(key);
    std::vector<ValueEntry> seen;
    for (auto it = key.begin_values(); it != end; ++it) seen.push_back(*it);
    std::vector<ValueEntry> fresh;
    for (auto it = key.begin_values(); it != key.end_values(); ++it) fresh.push_back(*it);
    ASSERT_EQ(seen.size(), 2u) << c.what;
    ASSERT_EQ(fresh.size(), 2u) << c.what;
    EXPECT_TRUE(seen[1].name == fresh[1].name && seen[1].type == fresh[1].type && seen[1].data == fresh[1].data)
        << c.what;
    key.DeleteKey(true);
  }

  // Subkeys: one gone and another made in its place.
  RegistryKey root = CreateKey(kContext, "HKCU\\Software\\ChangedKeys");
  CreateKey(kContext, "HKCU\\Software\\ChangedKeys\\a");
  const auto end = root.end_keys();
  RegistryKey(kContext, "HKCU\\Software\\ChangedKeys\\a").DeleteKey(false);
  CreateKey(kContext, "HKCU\\Software\\ChangedKeys\\b");
  EXPECT_EQ(root.begin_keys()->name, "b");
  EXPECT_EQ(Names(root), std::vector<std::string>{"b"});
}

// A listing taken after the last one was dropped shows what the key holds now, whatever the
// entries before it held: longer or shorter data and names, or another type in the same place.
TEST_F(RegistryIterators, ListingsAfterOthersWereDroppedShowOnlyTheKeyAsItIs) {
  using Data = decltype(ValueEntry::data);
  using Listed = std::vector<std::pair<std::string, Data>>;
  const std::string path = "HKCU\\Software\\Relisted";
  RegistryKey key(kContext, path);
  const auto list = [&] {
    Listed got;
    for (auto it = key.begin_values(); it != key.end_values(); ++it) got.emplace_back(it->name, it->data);
    return got;
  };
  const std::string longName(300, 'n');
  key.WriteBinaryValue("a", std::vector<uint8_t>(5000, 7));
  key.WriteMultiStringValue(longName, {"one", std::string(100, 'm')});
  key.WriteStringValue("c", std::string(200, 's'));
  key.WriteDWordValue("d", 4);
  ASSERT_EQ(list().size(), 4u);

  const std::vector<std::pair<std::function<void()>, Listed>> rounds{
      {[&] {
         key.WriteBinaryValue("a", {9});
         key.DeleteValue(longName);
         key.WriteBinaryValue("b", std::vector<uint8_t>(6000, 1));
         key.WriteStringValue("c", "t");
       },
       {{"a", Data(std::in_place_index<3>, std::vector<uint8_t>{9})},
        {"c", Data(std::in_place_index<0>, "t")},
        {"d", Data(std::in_place_index<1>, 4)},
        {"b", Data(std::in_place_index<3>, std::vector<uint8_t>(6000, 1))}}},
      {[&] {
         key.DeleteValue("a");
         key.WriteQWordValue("c", 5);
       },
       {{"c", Data(std::in_place_index<2>, int64_t{5})},
        {"d", Data(std::in_place_index<1>, 4)},
        {"b", Data(std::in_place_index<3>, std::vector<uint8_t>(6000, 1))}}},
      {[&] {
         key.WriteBinaryValue("b", {});
         key.WriteStringValue("\xC3\xA9", "\xC3\xA8");
       },
       {{"c", Data(std::in_place_index<2>, int64_t{5})},
        {"d", Data(std::in_place_index<1>, 4)},
        {"b", Data(std::in_place_index<3>, std::vector<uint8_t>{})},
        {"\xC3\xA9", Data(std::in_place_index<0>, "\xC3\xA8")}}},
  };
  for (size_t round = 0; round < rounds.size(); ++round) {
    rounds[round].first();
    EXPECT_EQ(list(), rounds[round].second) << "round " << round;
  }

  // Subkey names likewise.
  for (const char* name : {"a-rather-long-subkey-name", "b"}) CreateKey(kContext, path + "\\" + name);
  ASSERT_EQ(Names(key), (std::vector<std::string>{"a-rather-long-subkey-name", "b"}));
  RegistryKey(kContext, path + "\\a-rather-long-subkey-name").DeleteKey(false);
  CreateKey(kContext, path + "\\\xC3\xA9");
  EXPECT_EQ(Names(key), (std::vector<std::string>{"b", "\xC3\xA9"}));
}

// One key listed from several threads while another writes it, with iterators dropped on any
// thread.
TEST_F(RegistryIterators, OneKeyListedFromSeveralThreads) {
  RegistryKey key(kContext, "HKCU\\Software\\Threads");
  key.WriteDWordValue("n", 0);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!done) {
        mvk::registry::ValueIterator begin, end;
        try {
          begin = key.begin_values();
          end = key.end_values();
        } catch (const std::runtime_error& e) {
          // A value that grew between the query of the key and its enumeration fails the listing.
          if (std::string(e.what()).rfind("Failed to enumerate registry values", 0) != 0) ++bad;
          continue;
        }
        std::vector<ValueEntry> seen;
        for (auto it = begin; it != end; ++it) seen.push_back(*it);
        // "n" is there from the start and "pad" comes after it.
        if (seen.empty() || seen[0].name != "n" || seen.size() > 2) ++bad;
        std::thread([moved = std::move(begin)] {}).join();  // the last holder may be another thread
      }
    });
  for (int32_t i = 1; i <= 200; ++i) {
    key.WriteDWordValue("n", i);
    key.WriteBinaryValue("pad", std::vector<uint8_t>(static_cast<size_t>(i) * 10, static_cast<uint8_t>(i)));
  }
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(bad.load(), 0);
}

// Values are expected in the order they were written, unlike subkeys. The raw strings cover
// terminators: "ab" with two trailing nulls loses both, "a\0b" without a terminator keeps its
// inner null and stays three characters long, and a single byte, which is less than one UTF-16
// unit, reads as an empty string. The multi-string "p\0q" has no terminator at the end, yet q
// still counts as its last entry.
TEST_F(RegistryIterators, ValuesOfEveryType) {
  const std::string path = "HKCU\\Software\\Values";
  RegistryKey key(kContext, path);
  key.WriteStringValue("", "default");
  key.WriteDWordValue("dword", -2);
  key.WriteQWordValue("qword", 1LL << 40);
  key.WriteBinaryValue("binary", {1, 0, 2});
  key.WriteMultiStringValue("multi", {"x", "y"});
  SetRaw(path, u"expand", REG_EXPAND_SZ, Bytes16(std::u16string(u"%PATH%\0", 7)));
  SetRaw(path, u"trailing", REG_SZ, Bytes16(std::u16string(u"ab\0\0", 4)));
  SetRaw(path, u"embedded", REG_SZ, Bytes16(std::u16string(u"a\0b", 3)));
  SetRaw(path, u"tiny", REG_SZ, "a");
  SetRaw(path, u"open", REG_MULTI_SZ, Bytes16(std::u16string(u"p\0q", 3)));

  using Data = decltype(ValueEntry::data);
  // Naming the variant index picks the alternative explicitly. REG_EXPAND_SZ shares index 0 with
  // plain strings and its text arrives unexpanded.
  const std::vector<std::pair<std::string, Data>> expected = {
      {"", Data(std::in_place_index<0>, "default")},
      {"dword", Data(std::in_place_index<1>, -2)},
      {"qword", Data(std::in_place_index<2>, int64_t{1} << 40)},
      {"binary", Data(std::in_place_index<3>, std::vector<uint8_t>{1, 0, 2})},
      {"multi", Data(std::in_place_index<4>, std::vector<std::string>{"x", "y"})},
      {"expand", Data(std::in_place_index<0>, "%PATH%")},
      {"trailing", Data(std::in_place_index<0>, "ab")},
      {"embedded", Data(std::in_place_index<0>, std::string("a\0b", 3))},
      {"tiny", Data(std::in_place_index<0>, "")},
      {"open", Data(std::in_place_index<4>, std::vector<std::string>{"p", "q"})},
  };
  std::vector<std::pair<std::string, Data>> got;
  for (auto it = key.begin_values(); it != key.end_values(); ++it) {
    // The numeric value of the type must equal the index of the variant's alternative, so code may
    // switch on either one.
    EXPECT_EQ(static_cast<size_t>(it->type), it->data.index()) << it->name;
    got.emplace_back(it->name, it->data);
  }
  EXPECT_EQ(got, expected);
  // A default-constructed ValueIterator acts as the end, so it differs from the begin of a key
  // that has values.
  EXPECT_TRUE(mvk::registry::ValueIterator() != key.begin_values());
}

TEST_F(RegistryIterators, ValuesThatCannotBeEnumerated) {
  struct {
    DWORD type;
    std::string bytes;
    std::string error;
  } cases[] = {
      {REG_NONE, "", "Unsupported registry value type for enumeration"},
      {REG_DWORD_BIG_ENDIAN, std::string("\x00\x00\x00\x01", 4), "Unsupported registry value type for enumeration"},
      {REG_LINK, "", "Unsupported registry value type for enumeration"},
      {REG_DWORD, "\x01\x02\x03", "Invalid DWORD registry value size"},
      {REG_QWORD, std::string(7, '\x01'), "Invalid QWORD registry value size"},
  };
  // The type number goes into the path, which gives each case its own key. The good value "fine"
  // is written first to show that it does not help: begin_values itself throws, before the caller
  // sees any entry.
  for (const auto& c : cases) {
    const std::string path = "HKCU\\Software\\Odd\\Type" + std::to_string(c.type);
    RegistryKey key(kContext, path);
    key.WriteStringValue("fine", "x");
    SetRaw(path, u"odd", c.type, c.bytes);
    EXPECT_EQ(ErrorOf([&] { key.begin_values(); }), c.error) << c.type;
    EXPECT_EQ(ErrorOf([&] { key.begin_recursive_values(); }), c.error) << c.type;
  }
  // Below the root such a key is skipped silently.
  RegistryKey parent(kContext, "HKCU\\Software\\Odd");
  // The Type keys from the loop above are still there and sort between the parent's own values and
  // Zeta. Their "fine" values are missing from the result too, so one bad value drops the values
  // of its whole key.
  parent.WriteStringValue("own", "1");
  RegistryKey(kContext, "HKCU\\Software\\Odd\\Zeta").WriteStringValue("last", "2");
  std::vector<std::string> seen;
  for (const auto& entry : parent.begin_recursive_values()) seen.push_back(entry.keyPath + ":" + entry.value.name);
  EXPECT_EQ(seen, (std::vector<std::string>{"HKCU\\Software\\Odd:own", "HKCU\\Software\\Odd\\Zeta:last"}));
}

TEST_F(RegistryIterators, RecursiveKeys) {
  // Creating a deep path also creates the keys above it, so A and C exist without being named on
  // their own.
  for (const char* path : {"HKCU\\R\\A\\B", "HKCU\\R\\C\\D", "HKCU\\R\\E"}) CreateKey(kContext, path);
  // The paths keep the root as the caller spelled it.
  RegistryKey root(kContext, "HKEY_CURRENT_USER\\R");
  std::vector<std::pair<std::string, int>> walk;
  // A parent comes before its children, and depth counts from 0 at the root's direct subkeys.
  for (auto it = root.begin_recursive_keys(); it != root.end_recursive_keys(); ++it)
    walk.emplace_back(it->path, it.depth());
  EXPECT_EQ(walk, (std::vector<std::pair<std::string, int>>{{"HKEY_CURRENT_USER\\R\\A", 0},
                                                             {"HKEY_CURRENT_USER\\R\\A\\B", 1},
                                                             {"HKEY_CURRENT_USER\\R\\C", 0},
                                                             {"HKEY_CURRENT_USER\\R\\C\\D", 1},
                                                             {"HKEY_CURRENT_USER\\R\\E", 0}}));

  // Skipping A's subtree leaves recursion pending for the keys after it.
  std::vector<std::string> skipped;
  for (auto it = root.begin_recursive_keys(); it != root.end_recursive_keys(); ++it) {
    skipped.push_back((*it).path);
    // The call has to come while the iterator stands on A, because the next increment decides
    // whether to go down. Only A\B drops out; C\D is still visited.
    if (it->path == "HKEY_CURRENT_USER\\R\\A") it.disable_recursion_pending();
  }
  EXPECT_EQ(skipped, (std::vector<std::string>{"HKEY_CURRENT_USER\\R\\A", "HKEY_CURRENT_USER\\R\\C",
                                               "HKEY_CURRENT_USER\\R\\C\\D", "HKEY_CURRENT_USER\\R\\E"}));

  // A subkey that cannot be opened when the walk gets there is listed but not entered.
  auto it = root.begin_recursive_keys();
  // The entry for A was read before the delete, so it is still shown. The increment then fails to
  // open A and goes on to C.
  RegistryKey(kContext, "HKCU\\R\\A").DeleteKey(true);
  EXPECT_EQ(it->path, "HKEY_CURRENT_USER\\R\\A");
  ++it;
  EXPECT_EQ(it->path, "HKEY_CURRENT_USER\\R\\C");

  // A copy (and so the postfix increment) starts again at the root's first subkey.
  ++it;
  EXPECT_EQ(it.depth(), 1);
  // The iterator stands on C\D and moves on to E. The returned copy does not show C\D but the
  // first subkey left after A's deletion, which is C at depth 0.
  auto before = it++;
  EXPECT_EQ(before->path, "HKEY_CURRENT_USER\\R\\C");
  EXPECT_EQ(before.depth(), 0);
  EXPECT_EQ(it->path, "HKEY_CURRENT_USER\\R\\E");
  ++it;
  EXPECT_TRUE(it == root.end_recursive_keys());
  // Reading the end iterator is allowed here and gives an empty path and depth 0.
  EXPECT_EQ(it->path, "");
  EXPECT_EQ(it.depth(), 0);

  // Range-for over an iterator, and a key without subkeys.
  std::vector<std::string> ranged;
  // The three keys left are C, C\D and E.
  for (const auto& entry : root.begin_recursive_keys()) ranged.push_back(entry.path);
  EXPECT_EQ(ranged.size(), 3u);
  RegistryKey leaf(kContext, "HKCU\\R\\E");
  EXPECT_TRUE(leaf.begin_recursive_keys() == leaf.end_recursive_keys());
}

TEST_F(RegistryIterators, RecursiveValues) {
  RegistryKey root(kContext, "HKCU\\V");
  RegistryKey(kContext, "HKCU\\V\\A").WriteDWordValue("a1", 1);
  RegistryKey(kContext, "HKCU\\V\\A").WriteDWordValue("a2", 2);
  // Neither B nor B\Empty holds a value. The walk has to pass through both to reach Deep.
  CreateKey(kContext, "HKCU\\V\\B\\Empty");
  RegistryKey(kContext, "HKCU\\V\\B\\Empty\\Deep").WriteStringValue("d", "x");
  std::vector<std::string> walk;
  for (auto it = root.begin_recursive_values(); it != root.end_recursive_values(); ++it)
    walk.push_back(it->keyPath + ":" + it->value.name);
  // The root has no values of its own: the walk starts in its subkeys.
  EXPECT_EQ(walk, (std::vector<std::string>{"HKCU\\V\\A:a1", "HKCU\\V\\A:a2", "HKCU\\V\\B\\Empty\\Deep:d"}));

  // Once the root has a value, the walk starts there, before any subkey.
  root.WriteStringValue("r", "root");
  auto it = root.begin_recursive_values();
  EXPECT_EQ(it->keyPath + ":" + it->value.name, "HKCU\\V:r");
  ++it;
  // A copy shows the same entry.
  auto copy = it;
  EXPECT_TRUE(copy == it);
  EXPECT_EQ(copy->value.name, "a1");
  EXPECT_EQ(std::get<1>(copy->value.data), 1);
  // The two steps go from a1 to a2 and then to d, across the keys without values. The copy stays
  // on a1, which is why it still differs from the end below.
  ++it;
  ++it;
  EXPECT_EQ(it->value.name, "d");
  ++it;
  EXPECT_TRUE(it == root.end_recursive_values());
  EXPECT_TRUE(it != copy);

  RegistryKey empty(kContext, "HKCU\\V\\B\\Empty\\Deep\\Nothing");
  EXPECT_TRUE(empty.begin_recursive_values() == empty.end_recursive_values());
}

}  // namespace
