#include "foundation/base/OVPlistValue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

std::string keyFor(int i) { return "key " + std::to_string(i); }

}  // namespace

// Small dictionaries scan their keys and large ones index them: both must behave the same as
// keys are set again, removed and added across the size where the index starts.
TEST(OVPlistDictionary, KeysKeepTheirFirstPlaceAndTheirLatestValueAtAnySize) {
  for (int size : {3, 15, 16, 17, 40}) {
    SCOPED_TRACE(size);
    OVPlistDictionary dictionary;
    for (int i = 0; i < size; ++i) dictionary.set(keyFor(i), i);
    dictionary.set(keyFor(0), "again");
    dictionary.remove(keyFor(1));
    dictionary.remove("never set");
    dictionary.set(keyFor(1), "back at the end");
    OVPlistDictionary copy = dictionary;
    copy.set(keyFor(2), "only in the copy");

    ASSERT_EQ(dictionary.size(), static_cast<size_t>(size));
    EXPECT_EQ(dictionary.begin()->first, keyFor(0));
    EXPECT_EQ(*dictionary.find(keyFor(0)), OVPlistValue("again"));
    EXPECT_EQ((dictionary.end() - 1)->first, keyFor(1));
    EXPECT_EQ(*dictionary.find(keyFor(1)), OVPlistValue("back at the end"));
    for (int i = 2; i < size; ++i) EXPECT_EQ(*dictionary.find(keyFor(i)), OVPlistValue(i));
    EXPECT_EQ(dictionary.find("never set"), nullptr);
    EXPECT_EQ(*copy.find(keyFor(2)), OVPlistValue("only in the copy"));
    EXPECT_NE(copy, dictionary);

    OVPlistDictionary reversed;
    for (auto it = dictionary.end(); it != dictionary.begin();) {
      --it;
      reversed.set(it->first, it->second);
    }
    EXPECT_EQ(reversed, dictionary);
  }
}

// Setting each key used to compare it with every key before it. The time is compared with that
// of the standard hash map given the same work, so that neither the machine nor its load
// matters: comparable in linear time, hundreds of times slower in quadratic time.
TEST(OVPlistDictionary, SettingAndFindingManyKeysTakesLinearTime) {
  constexpr int kKeys = 100000;
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back(keyFor(i));
  auto secondsFor = [&](auto&& work) {
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
      const std::clock_t start = std::clock();
      work();
      best = std::min(best, static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
    }
    return best;
  };
  const double dictionary = secondsFor([&] {
    OVPlistDictionary values;
    for (int i = 0; i < kKeys; ++i) values.set(keys[i], i);
    for (int i = 0; i < kKeys; i += 2) values.set(keys[i], -i);
    for (int i = 0; i < kKeys; ++i) ASSERT_NE(values.find(keys[i]), nullptr);
    EXPECT_EQ(values.size(), static_cast<size_t>(kKeys));
    EXPECT_EQ(OVPlistDictionary(values), values);
  });
  using HashMap = std::unordered_map<std::string, OVPlistValue>;
  const double hashMap = secondsFor([&] {
    HashMap values;
    for (int i = 0; i < kKeys; ++i) values.insert_or_assign(keys[i], i);
    for (int i = 0; i < kKeys; i += 2) values.insert_or_assign(keys[i], -i);
    for (int i = 0; i < kKeys; ++i) ASSERT_NE(values.find(keys[i]), values.end());
    EXPECT_EQ(HashMap(values), values);
  });
  EXPECT_LT(dictionary, 30 * hashMap) << dictionary << " s against " << hashMap << " s";
}
