#include "store/written_names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace brivel {
namespace {

// Names are split at their last "/" and their folders shared: every name must come back whole,
// once, however its folder is shared and however the table has grown, and a name must not be
// found by one that merely has the same file name part in another folder.
TEST(WrittenNames, EachNameIsKeptOnceAndComesBackWhole) {
  WrittenNames names;
  std::set<std::string> model;
  std::vector<std::string> order;
  const std::vector<std::string> folders = {"/store/", "/store/attachments/", "", "/", "relative/dir/"};
  for (int n = 0; n < 3000; ++n) {
    const std::string path = folders[n % folders.size()] + "45321." + std::to_string(n / 3) + ".txt";
    const bool fresh = model.insert(path).second;
    EXPECT_EQ(names.insert(path), fresh) << path;
    if (fresh) order.push_back(path);
  }
  EXPECT_TRUE(names == model);
  EXPECT_EQ(names.size(), model.size());
  EXPECT_EQ(names.count("/store/45321.0.txt"), 1u);
  EXPECT_EQ(names.count("/other/45321.0.txt"), 0u) << "the same file name in a folder never entered";
  EXPECT_EQ(names.count("/store/attachments/45321.2.txt"), 1u);
  EXPECT_EQ(names.count("/store/45321.2.txt"), 0u) << "that number went into other folders only";
  EXPECT_EQ(names.count("45321.0.tx"), 0u);
  // In the order entered, whole.
  std::vector<std::string> back(names.begin(), names.end());
  EXPECT_EQ(back, order);

  names.clear();
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(names.count("/store/45321.0.txt"), 0u);
  EXPECT_TRUE(names.insert("/store/45321.0.txt"));
  EXPECT_TRUE(names == std::set<std::string>{"/store/45321.0.txt"});
  EXPECT_FALSE(names == (std::set<std::string>{"/store/45321.0.txt", "/store/x"}));
  EXPECT_FALSE(names == std::set<std::string>{"/store/x"});
}

// A name entered to come after the others (the headers index, which names the message files) is
// given after every other name, whenever it was entered: a flush in this order never makes the
// index durable before a file it names.
TEST(WrittenNames, NamesEnteredToComeLastComeAfterTheOthers) {
  using Order = WrittenNames::Order;
  WrittenNames names;
  EXPECT_TRUE(names.insert("/s/headers.ini", Order::kAfterTheOthers));
  EXPECT_TRUE(names.insert("/s/1.txt"));
  EXPECT_FALSE(names.insert("/s/headers.ini", Order::kAfterTheOthers));
  EXPECT_TRUE(names.insert("/s/zeta.pdf"));
  EXPECT_TRUE(names.insert("/t/other.ini", Order::kAfterTheOthers));
  EXPECT_TRUE(names.insert("/s/2.txt"));
  EXPECT_FALSE(names.insert("/s/1.txt", Order::kAfterTheOthers)) << "entered already: keeps its place";
  const std::vector<std::string> back(names.begin(), names.end());
  EXPECT_EQ(back, (std::vector<std::string>{"/s/1.txt", "/s/zeta.pdf", "/s/2.txt", "/s/headers.ini", "/t/other.ini"}));
}

}  // namespace
}  // namespace brivel
