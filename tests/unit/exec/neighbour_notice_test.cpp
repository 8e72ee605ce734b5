// The postmaster's notices of a dead neighbour: when to tell a failure and
// a recovery, the record of what was told, and what the notices say.
#include "exec/neighbour_notice.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

#include "../../support/tables_support.h"

namespace {

using tables_test::TablesTest;

// This is 2027-01-15 08:00:00 UTC, a date the notice texts below rely on. It is below 2147483647,
// so it and the times derived from it fit the 32-bit fields of HostStats.
constexpr time_t now = 1800000000;
constexpr time_t hour = 3600;

// Narrows both times to the 32-bit fields. A time of 0 stands for an event that has not happened,
// as the cases for a host never reached or never called use it.
HostStats stats(HostStatusCode status, time_t connect, time_t attempt) {
  HostStats s;
  s.status = status;
  s.lastConnect = static_cast<int32_t>(connect);
  s.lastAttempt = static_cast<int32_t>(attempt);
  return s;
}

TEST(NeighbourNotice, WhatToTell) {
  // With no connection on record the failure is counted from here, so 1000 hours without one pass
  // the limit of 48.
  const time_t began = now - 1000 * hour;  // the statistics' start
  // This record goes into each call, and the told flag beside it says whether it counts. A
  // connection 60 hours ago is the one the failure started from and is no recovery, while one an
  // hour ago is later than the telling 10 hours ago and is.
  const NeighbourRecord told{now - 60 * hour, now - 10 * hour};
  struct Case {
    const char *what;
    HostStats stats;
    // When this is set, a recovery is reported even with the hours at 0, so a failure once told
    // gets its ending.
    bool told;
    long hours;
    NeighbourChange change;
  } cases[] = {
      {"failing exactly the hours", stats(HostStatusCode::dialFailed, now - 48 * hour, now - hour), false, 48,
       NeighbourChange::failing},
      {"failing a second less", stats(HostStatusCode::dialFailed, now - 48 * hour + 1, now - hour), false, 48,
       NeighbourChange::none},
      {"the setting off", stats(HostStatusCode::dialFailed, now - 480 * hour, now - hour), false, 0,
       NeighbourChange::none},
      {"never reached: since the statistics began", stats(HostStatusCode::startupFailed, 0, now - hour),
       false, 48, NeighbourChange::failing},
      {"the last call succeeded",
       stats(HostStatusCode::lastCallSucceeded, now - 100 * hour, now - 100 * hour), false, 48,
       NeighbourChange::none},
      {"never called", stats(HostStatusCode::neverCalled, 0, 0), false, 48, NeighbourChange::none},
      {"told, still failing", stats(HostStatusCode::dialFailed, now - 60 * hour, now - hour), true, 48,
       NeighbourChange::none},
      {"told, connected since", stats(HostStatusCode::lastCallSucceeded, now - hour, now - hour), true, 48,
       NeighbourChange::recovered},
      {"told, connected since, the setting off", stats(HostStatusCode::conversationFailed, now - hour, now),
       true, 0, NeighbourChange::recovered},
  };
  for (const Case &c : cases)
    EXPECT_EQ(neighbourChange(c.stats, began, c.told, told, now, c.hours), c.change) << c.what;
}

class NeighbourRecordTest : public TablesTest {
 protected:
  // The expected texts hold UTC times, so the zone is fixed before a notice is formatted, and
  // tzset makes the C library take up the changed variable.
  void SetUp() override {
    TablesTest::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(NeighbourRecordTest, WrittenReadAndClaimedOnce) {
  NeighbourRecord record;
  EXPECT_FALSE(readNeighbourRecord("Beta", record));
  ASSERT_TRUE(writeNeighbourRecord("Beta", NeighbourRecord{now - 50 * hour, now}));
  ASSERT_TRUE(readNeighbourRecord("beta", record));  // names without regard to case
  EXPECT_EQ(record.since, now - 50 * hour);
  EXPECT_EQ(record.told, now);
  // Claiming uses the record up: the second claim fails and the record can no longer be read, so
  // one recovery is told once.
  EXPECT_TRUE(claimNeighbourRecord("beta"));
  EXPECT_FALSE(claimNeighbourRecord("beta"));
  EXPECT_FALSE(readNeighbourRecord("beta", record));
  // A record that does not parse reads as no record at all.
  write("spool/.neighbours/gamma", "garbage\n");
  EXPECT_FALSE(readNeighbourRecord("gamma", record));
}

TEST_F(NeighbourRecordTest, TheNoticesSay) {
  node.postmaster = tables_test::pooled("admin@mynode");
  // 1798000000 is 2026-12-23 04:26:40 and 1799990000 is 2027-01-15 05:13:20; the notices drop the
  // seconds.
  const HostStats s = stats(HostStatusCode::dialFailed, 1798000000, 1799990000);
  const JobNotice failing = failingNotice("beta", s, 1798000000, QueuedLoad{3, 12345});
  EXPECT_EQ(failing.to, "admin@mynode");
  EXPECT_EQ(failing.subject, "vornlink: neighbour beta has failed since 2026-12-23 04:26");
  for (const char *part : {"last connection  2026-12-23 04:26\n", "last attempt     2027-01-15 05:13\n",
                           "last result      dialFailed\n", "queued for it    3 jobs, 12345 bytes\n"})
    EXPECT_NE(failing.body.find(part), std::string::npos) << part << " in\n" << failing.body;
  const JobNotice back =
      recoveredNotice("beta", stats(HostStatusCode::lastCallSucceeded, 1800000000, 1800000000),
                      NeighbourRecord{1798000000, 1799000000});
  EXPECT_EQ(back.subject, "vornlink: neighbour beta is reached again");
  EXPECT_NE(back.body.find("at 2027-01-15 08:00, after failing since 2026-12-23 04:26"), std::string::npos)
      << back.body;
  // With no postmaster configured, the notice goes to the plain local name.
  node.postmaster = nullptr;
  EXPECT_EQ(failingNotice("beta", s, 1, QueuedLoad{}).to, "postmaster");
}

}  // namespace
