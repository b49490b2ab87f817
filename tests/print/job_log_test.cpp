#include "print/job_log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quillmar::print {
namespace {

TEST(JobLog, FindsTheJobLastPrintedUnderAnId) {
  JobLog log;
  EXPECT_FALSE(log.find("a"));
  log.remember("a", {"label", 1});
  log.remember("", {"label", 2});  // an empty id is an id like any other
  log.remember("a", {"office", 3});
  EXPECT_EQ(log.find("a"), (JobRef{"office", 3}));
  EXPECT_EQ(log.find(""), (JobRef{"label", 2}));
  EXPECT_FALSE(log.find("A"));
  EXPECT_EQ(log.size(), 2u);
}

TEST(JobLog, ForgetsAllButTheLastThousand) {
  JobLog log;
  for (int i = 0; i < 1500; ++i) log.remember("job-" + std::to_string(i), {"q", i});
  EXPECT_EQ(log.size(), kJobLogSize);
  EXPECT_FALSE(log.find("job-0"));
  EXPECT_FALSE(log.find("job-499"));
  EXPECT_EQ(log.find("job-500"), (JobRef{"q", 500}));
  EXPECT_EQ(log.find("job-1499"), (JobRef{"q", 1499}));

  // Printing an id again makes it the newest: the oldest other one goes first.
  log.remember("job-500", {"q", 2000});
  log.remember("new", {"q", 2001});
  EXPECT_EQ(log.find("job-500"), (JobRef{"q", 2000}));
  EXPECT_FALSE(log.find("job-501"));
  EXPECT_EQ(log.size(), kJobLogSize);
}

TEST(JobLog, LongIdsCostNoMoreThanShortOnes) {
  JobLog log;
  const std::string long_id(1 << 20, 'x');
  log.remember(long_id, {"q", 1});
  EXPECT_EQ(log.find(long_id), (JobRef{"q", 1}));
  EXPECT_FALSE(log.find(long_id.substr(1)));
}

TEST(JobLog, ManyThreadsRememberAndFindAtOnce) {
  JobLog log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        log.remember(id, {"q", i});
        EXPECT_EQ(log.find(id), (JobRef{"q", i}));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(log.size(), kJobLogSize);
}

}  // namespace
}  // namespace quillmar::print
