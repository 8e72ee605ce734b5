// Records of received files kept between conversations: a broken-off
// transfer's partial file and a file whose acknowledgement may be lost.
// Round trips, keys, what cannot be stored, and the bounds on age and
// number.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/session_support.h"
#include "tables/received_files.h"

using namespace session_test;
namespace fs = std::filesystem;

namespace {

class ReceivedFilesTest : public SessionTest {
 protected:
  ReceivedRecord partial(const std::string &temp, time_t when) const {
    ReceivedRecord record;
    record.kind = ReceivedRecord::Kind::partial;
    record.temp = temp;
    record.destination = "~/in/" + temp;
    record.directory = path("pub");
    record.leaf = "vorn" + temp.substr(2) + ".tmp";
    record.size = 1000;
    record.when = when;
    writeFile(record.directory + "/" + record.leaf, "part");
    return record;
  }
};

TEST_F(ReceivedFilesTest, WhatCanKeyARecord) {
  const struct {
    std::string temp;
    bool recordable;
  } cases[] = {
      {"D.alphaC0001", true},
      {"D.0001", true},
      {"D.0", false},
      {"", false},
      {"a/b", false},
      {"D.a b", false},
      {"D.\x7f", false},
      {std::string(255, 'x'), true},
      {std::string(256, 'x'), false},
  };
  for (const auto &c : cases) EXPECT_EQ(recordableTemp(c.temp), c.recordable) << c.temp;
}

TEST_F(ReceivedFilesTest, RecordsRoundTripPerSystemAndTemporaryName) {
  ReceivedRecord delivered;
  delivered.kind = ReceivedRecord::Kind::delivered;
  delivered.temp = "D.alphaC0002";
  delivered.destination = "~/a name with spaces and \\ and \"quotes\"";
  delivered.size = 123456789012ULL;
  delivered.when = time(nullptr);
  ASSERT_TRUE(writeReceivedRecord("alpha", delivered));
  const ReceivedRecord kept = partial("D.alphaC0003", time(nullptr));
  ASSERT_TRUE(writeReceivedRecord("alpha", kept));

  ReceivedRecord found;
  ASSERT_TRUE(findReceivedRecord("alpha", "D.alphaC0002", found));
  EXPECT_EQ(found.kind, ReceivedRecord::Kind::delivered);
  EXPECT_EQ(found.destination, delivered.destination);
  EXPECT_EQ(found.size, delivered.size);
  EXPECT_EQ(found.when, delivered.when);
  ASSERT_TRUE(findReceivedRecord("alpha", "D.alphaC0003", found));
  EXPECT_EQ(found.kind, ReceivedRecord::Kind::partial);
  EXPECT_EQ(found.directory + "/" + found.leaf, kept.directory + "/" + kept.leaf);
  // Another system's file of the same name is another file.
  EXPECT_FALSE(findReceivedRecord("beta", "D.alphaC0002", found));
  EXPECT_FALSE(findReceivedRecord("alpha", "D.alphaC0004", found));
  // Only partial files are listed for the clean-up, by their full names.
  EXPECT_EQ(partialFiles(), std::set<std::string>{kept.directory + "/" + kept.leaf});

  // A newer record replaces the old one; removing one leaves its file.
  delivered.size = 5;
  ASSERT_TRUE(writeReceivedRecord("alpha", delivered));
  ASSERT_TRUE(findReceivedRecord("alpha", "D.alphaC0002", found));
  EXPECT_EQ(found.size, 5u);
  removeReceivedRecord("alpha", "D.alphaC0003");
  EXPECT_FALSE(findReceivedRecord("alpha", "D.alphaC0003", found));
  EXPECT_TRUE(fs::exists(kept.directory + "/" + kept.leaf));
}

TEST_F(ReceivedFilesTest, WhatCannotBeStoredIsRefusedAndDamageIsNoRecord) {
  ReceivedRecord record = partial("D.alphaC0005", time(nullptr));
  record.destination = "~/two\nlines";
  EXPECT_FALSE(writeReceivedRecord("alpha", record));
  record.destination = "~/x";
  record.temp = "D.0";  // every file sent from where it lies: no key
  EXPECT_FALSE(writeReceivedRecord("alpha", record));
  record.temp = "D.alphaC0005";
  ASSERT_TRUE(writeReceivedRecord("alpha", record));
  // A record file cut short or overwritten is no record.
  for (const auto &entry : fs::directory_iterator(path("spool/.received/alpha")))
    writeFile(entry.path().string(), "partial\nD.alphaC0005\n");
  ReceivedRecord found;
  EXPECT_FALSE(findReceivedRecord("alpha", "D.alphaC0005", found));
  EXPECT_TRUE(partialFiles().empty());
}

// Records older than the age go, partial files with them; beyond the
// number kept the oldest partial files go; delivered records do not count.
TEST_F(ReceivedFilesTest, PruningBoundsAgeAndNumber) {
  const time_t now = time(nullptr);
  const ReceivedRecord old = partial("D.alphaC0100", now - RECEIVED_RECORD_AGE - 60);
  ASSERT_TRUE(writeReceivedRecord("alpha", old));
  ReceivedRecord oldDelivered;
  oldDelivered.kind = ReceivedRecord::Kind::delivered;
  oldDelivered.temp = "D.alphaC0101";
  oldDelivered.when = now - RECEIVED_RECORD_AGE - 60;
  ASSERT_TRUE(writeReceivedRecord("alpha", oldDelivered));
  std::vector<ReceivedRecord> recent;
  for (size_t i = 0; i < PARTIAL_FILES_KEPT + 2; ++i) {
    recent.push_back(partial("D.alphaC1" + std::to_string(100 + i), now - 1000 + static_cast<time_t>(i)));
    ASSERT_TRUE(writeReceivedRecord("alpha", recent.back()));
  }
  ReceivedRecord delivered;
  delivered.kind = ReceivedRecord::Kind::delivered;
  delivered.temp = "D.alphaC0102";
  delivered.when = now - 5000;  // older than every partial, but no file
  ASSERT_TRUE(writeReceivedRecord("alpha", delivered));

  EXPECT_EQ(pruneReceivedRecords("alpha", RECEIVED_RECORD_AGE, PARTIAL_FILES_KEPT), 4u);
  ReceivedRecord found;
  EXPECT_FALSE(findReceivedRecord("alpha", old.temp, found));
  EXPECT_FALSE(fs::exists(old.directory + "/" + old.leaf));
  EXPECT_FALSE(findReceivedRecord("alpha", oldDelivered.temp, found));
  EXPECT_TRUE(findReceivedRecord("alpha", delivered.temp, found));
  for (size_t i = 0; i < recent.size(); ++i) {
    const bool kept = i >= 2;
    EXPECT_EQ(findReceivedRecord("alpha", recent[i].temp, found), kept) << i;
    EXPECT_EQ(fs::exists(recent[i].directory + "/" + recent[i].leaf), kept) << i;
  }
  EXPECT_EQ(partialFiles().size(), PARTIAL_FILES_KEPT);
}

}  // namespace
