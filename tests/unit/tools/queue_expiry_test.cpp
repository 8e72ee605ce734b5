// vornstat expire: what expires (ages at the boundary, systems, failed
// jobs only), the excerpt of a message, and the requester's notice read
// from a real spool.
#include "queue_expiry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../support/tables_support.h"
#include "exec/work_file.h"

namespace {

using tables_test::countOf;
using tables_test::TablesTest;

// The selection and formatting functions are tested on values built in memory, against a fixed
// `now`, so that ages can be exact to the second. The notice tests need files: ExpiredJobTest puts
// data files into a spool, builds a QueuedJob from work lines, passes it to describeExpired and
// hands the result with the job to expiryNotice. The jobs are dated relative to `now`, so the
// outcome does not depend on the day the tests run.
constexpr time_t now = 1800000000;
constexpr time_t day = 86400;

TEST(QueueExpiry, AgesAtTheBoundary) {
  struct Case {
    time_t when;
    bool expired;
  } cases[] = {
      {now - 7 * day, true},       // exactly the age
      {now - 7 * day + 1, false},  // a second younger
      {now - 30 * day, true},
      {now + day, false},  // dated in the future
      {0, false},          // no date known
  };
  // The last argument is the age in seconds, 7 * 86400 = 604800. A time of 0 must be told apart
  // from an old one: by subtraction alone it would be 1800000000 seconds old and would expire.
  for (const Case &c : cases) EXPECT_EQ(expiredAt(c.when, now, 7 * day), c.expired) << c.when;
}

// Leaves the work path and the requests empty, which is enough for selecting by age and system.
// ExpiredJobTest::queued fills them in for the notices.
QueuedJob job(const std::string &id, const std::string &system, time_t queued) {
  QueuedJob j;
  j.id = id;
  j.system = system;
  j.queued = queued;
  return j;
}

TEST(QueueExpiry, SelectsOldWorkOfTheSystemAndFailedJobsOnly) {
  // Ages of 8, 1 and 9 days against a limit of 7: the first and third jobs expire, in the order
  // they were given.
  const std::vector<QueuedJob> jobs = {job("C.betaC1", "beta", now - 8 * day),
                                       job("C.betaC2", "beta", now - day),
                                       job("C.gammaC1", "gamma", now - 9 * day)};
  std::vector<std::string> ids;
  for (const QueuedJob &j : expiredWork(jobs, "", now, 7 * day)) ids.push_back(j.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"C.betaC1", "C.gammaC1"}));
  ids.clear();
  // An empty system name selects jobs of every system. A name given is compared without regard to
  // case, so BETA finds the job of beta and leaves out gamma's, though that one is older.
  for (const QueuedJob &j : expiredWork(jobs, "BETA", now, 7 * day)) ids.push_back(j.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"C.betaC1"}));

  std::vector<ReceivedJob> received(3);
  received[0].id = "X.failed";
  received[0].stage = ExecutionStage::failed;
  received[0].since = now - 15 * day;
  received[1].id = "X.waiting";  // as old, but waiting: vornexec's to give up
  received[1].stage = ExecutionStage::waiting;
  received[1].since = now - 15 * day;
  received[2].id = "X.recent";
  received[2].stage = ExecutionStage::failed;
  received[2].since = now - 13 * day;
  // The limit is 14 days: the 15 day old failed job is chosen, the 13 day old one is too young,
  // and the waiting one is passed over whatever its age.
  const std::vector<ReceivedJob> failed = expiredFailed(received, "", now, 14 * day);
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0].id, "X.failed");
}

// Numbered lines let a test see exactly where an excerpt was cut.
std::string lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

TEST(QueueExpiry, TheExcerptIsBoundedAndPrintable) {
  struct Case {
    std::string text;
    std::vector<std::string> has, hasnt;
    size_t lines;
  } cases[] = {
      {lines(3), {"    line 3\n"}, {"..."}, 3},
      {lines(50), {"    line 50\n"}, {"..."}, 50},
      {lines(51), {"    line 50\n", "    ...\n"}, {"line 51"}, 51},
      {"Subject: caf\xe9\r\n\xff\xfe\x01\n", {"    Subject: caf\\351\n", "    \\377\\376^A\n"}, {"\r"}, 2},
      {std::string(1 << 20, 'x'), {"    " + std::string(EXCERPT_LINE_LENGTH, 'x') + "...\n"}, {}, 1},
  };
  // In the third row 50 lines are quoted and the mark for the cut is a line of its own, hence 51.
  // In the fourth the byte e9 is shown as octal 351, 01 as ^A, and the carriage return before the
  // newline is gone. A line that is too long is cut with the dots on the same line, so the count
  // stays 1.
  for (const Case &c : cases) {
    const std::string excerpt = messageExcerpt(c.text);
    for (const std::string &part : c.has) EXPECT_NE(excerpt.find(part), std::string::npos) << excerpt;
    for (const std::string &part : c.hasnt) EXPECT_EQ(excerpt.find(part), std::string::npos) << excerpt;
    EXPECT_EQ(countOf(excerpt, "\n"), c.lines) << excerpt.substr(0, 300);
    // Indent, dots and newline add 4 + 3 + 1 = 8 bytes to a cut line, within the 10 allowed here.
    EXPECT_LT(excerpt.size(), 50 * (EXCERPT_LINE_LENGTH + 10));
  }
}

TEST(QueueExpiry, UsersMailCanGoTo) {
  for (const char *user : {"ann", "news_admin", "a.b-c"}) EXPECT_TRUE(noticeUser(user)) << user;
  // Refused are the empty name, a leading hyphen, which a command could read as an option,
  // addresses on other hosts, and names holding a space or a newline.
  for (const char *user : {"", "-oi", "beta!ann", "ann@x", "ann bob", "a\nb"})
    EXPECT_FALSE(noticeUser(user)) << user;
}

// A spool with the jobs as vornx and vornq leave them.
class ExpiredJobTest : public TablesTest {
 protected:
  static constexpr const char *system = "dpeer";
  void SetUp() override {
    TablesTest::SetUp();
    applyConfiguration();
    write("work", "");
  }
  // Returns void because ASSERT_FALSE needs that. spoolFilePath gives a full path, while write()
  // takes a name below root, so root and the slash after it are cut off.
  void data(const std::string &name, const std::string &text) {
    const std::string file = spoolFilePath(system, name);
    ASSERT_FALSE(file.empty());
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    write(file.substr(root.size() + 1), text);
  }
  // The lines go through parseWorkLine, so the requests have the form they would have when read
  // from a work file.
  QueuedJob queued(const std::vector<std::string> &workLines) {
    QueuedJob j = job("C.dpeerC0001", system, now - 8 * day);
    j.workPath = path("work");
    for (const std::string &line : workLines) {
      WorkRequest request;
      EXPECT_TRUE(parseWorkLine(line, request));
      j.requests.push_back(request);
    }
    return j;
  }
  QueuedJob mailJob() {
    data("D.mynodeX0002", "U ann mynode\nF D.mynodeC0001\nI D.mynodeC0001\nC rmail bob@dpeer.example\n");
    return queued({"S D.mynodeC0001 D.mynodeC0001 ann -C D.mynodeC0001 0644",
                   "S D.mynodeX0002 X.mynodeX0002 ann -C D.mynodeX0002 0644"});
  }
};

TEST_F(ExpiredJobTest, AMailJobsNoticeNamesTheAddresseeAndQuotesTheMessage) {
  const QueuedJob mail = mailJob();
  data("D.mynodeC0001", "From: ann\nSubject: the lost one\n\n" + lines(100));
  const ExpiredJob what = describeExpired(mail);
  EXPECT_EQ(what.addressees, (std::vector<std::string>{"bob@dpeer.example"}));
  const JobNotice notice = expiryNotice(mail, what, 7);
  EXPECT_EQ(notice.to, "ann");
  EXPECT_EQ(notice.subject, "Mail not delivered");
  for (const char *part : {"Your job C.dpeerC0001 for dpeer", "within 7 days", "\n    bob@dpeer.example\n",
                           "\n    Subject: the lost one\n", "\n    line 47\n", "\n    ...\n"})
    EXPECT_NE(notice.body.find(part), std::string::npos) << part << " in\n" << notice.body;
  EXPECT_EQ(notice.body.find("line 48"), std::string::npos) << notice.body;
}

TEST_F(ExpiredJobTest, AMailJobWithoutItsMessageIsStillTold) {
  const QueuedJob mail = mailJob();  // the message's data file is not there
  const ExpiredJob what = describeExpired(mail);
  EXPECT_TRUE(what.messageMissing);
  const JobNotice notice = expiryNotice(mail, what, 7);
  // The addressee is still known, because it comes from the execution file and not from the
  // message.
  EXPECT_NE(notice.body.find("bob@dpeer.example"), std::string::npos);
  EXPECT_NE(notice.body.find("no longer in the queue"), std::string::npos) << notice.body;
}

TEST_F(ExpiredJobTest, ATransferJobsNoticeListsItsRequests) {
  const QueuedJob transfer =
      queued({"S /home/ann/report ~/in/report ann -C D.mynodeC0003 0644", "R ~/out/list /tmp/list ann -"});
  const ExpiredJob what = describeExpired(transfer);
  // Neither request brings an execution file, so there is no command, and the notice has the
  // general subject instead of the one for mail.
  EXPECT_TRUE(what.command.empty());
  // An age of 1 also checks the singular, "1 day".
  const JobNotice notice = expiryNotice(transfer, what, 1);
  EXPECT_EQ(notice.subject, "Job expired");
  for (const char *part : {"within 1 day:", "    send /home/ann/report to dpeer!~/in/report\n",
                           "    fetch dpeer!~/out/list to /tmp/list\n"})
    EXPECT_NE(notice.body.find(part), std::string::npos) << part << " in\n" << notice.body;
}

}  // namespace
