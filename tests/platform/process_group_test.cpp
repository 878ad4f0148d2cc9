// What a killed daemon's miner left in its process group, ended at the next
// start, and only when the group is surely that miner's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/process.h"

namespace {

using namespace std::chrono_literals;

// A group as a miner leaves it: its leader started a member in its own
// group, and the member runs on. The leader waits until told to end, so
// that the test can read its creation time first.
class Group {
 public:
  Group() {
    int to_leader[2], from_leader[2];
    if (pipe(to_leader) != 0 || pipe(from_leader) != 0) return;
    leader_ = fork();
    if (leader_ == 0) {
      // Only the test holds the end that tells the leader to go.
      close(to_leader[1]);
      close(from_leader[0]);
      setpgid(0, 0);
      pid_t member = fork();
      if (member == 0) {
        close(to_leader[0]);
        close(from_leader[1]);
        while (true) pause();
      }
      (void)!write(from_leader[1], &member, sizeof member);
      char go;
      (void)!read(to_leader[0], &go, 1);
      _exit(0);
    }
    close(to_leader[0]);
    close(from_leader[1]);
    end_leader_ = to_leader[1];
    if (read(from_leader[0], &member_, sizeof member_) != sizeof member_) member_ = 0;
    close(from_leader[0]);
    auto opened = platform::OpenProcess(leader_);
    if (opened) {
      auto created = opened->CreationTime();
      if (created) leader_created_ = *created;
    }
  }
  ~Group() {
    if (leader_ > 0) kill(-leader_, SIGKILL);
    EndLeader();
  }

  // The leader ends (and is collected) as a killed daemon's miner does.
  void EndLeader() {
    if (end_leader_ < 0) return;
    close(end_leader_);
    end_leader_ = -1;
    waitpid(leader_, nullptr, 0);
  }

  pid_t leader() const { return leader_; }
  pid_t member() const { return member_; }
  int64_t leader_created() const { return leader_created_; }

 private:
  pid_t leader_ = -1;
  pid_t member_ = 0;
  int end_leader_ = -1;
  int64_t leader_created_ = 0;
};

// Gone, or a zombie nobody has collected yet: ended either way.
bool Ends(pid_t pid) {
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    if (kill(pid, 0) != 0) return true;
    std::string stat;
    if (FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
      char buffer[512];
      size_t n = fread(buffer, 1, sizeof buffer, f);
      fclose(f);
      stat.assign(buffer, n);
    }
    size_t at = stat.rfind(')');
    if (at != std::string::npos && at + 2 < stat.size() && stat[at + 2] == 'Z') return true;
  }
  return false;
}

TEST(EndGroupLeftoversTest, EndsTheGroupOnlyWhenItIsSurelyTheLeadersOwn) {
  struct Case {
    const char* what;
    bool leader_ends;
    // The row's creation time of its miner, from the leader's real one.
    int64_t (*created_at)(int64_t leader_created);
    bool ended;
  };
  const Case cases[] = {
      {"the killed run's miner is gone, its member runs on", true,
       [](int64_t created) { return created; }, true},
      {"the number belongs to a later program that leads the group now", false,
       [](int64_t created) { return created - 60'000; }, false},
      {"a member was started before the row's miner", true,
       [](int64_t created) { return created + 60'000; }, false},
      {"the row's miner ran before the system's boot", true, [](int64_t) { return int64_t{1000}; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Group group;
    ASSERT_GT(group.member(), 0);
    ASSERT_GT(group.leader_created(), 0);
    if (c.leader_ends) group.EndLeader();
    std::vector<int> ended =
        platform::EndGroupLeftovers(group.leader(), c.created_at(group.leader_created()));
    if (c.ended) {
      EXPECT_THAT(ended, testing::ElementsAre(group.member()));
      EXPECT_TRUE(Ends(group.member()));
    } else {
      EXPECT_THAT(ended, testing::IsEmpty());
      EXPECT_EQ(kill(group.member(), 0), 0) << "a stranger's process was ended";
    }
  }
}

// Whatever a row says, the group the daemon itself runs in is not a
// leftover (a shell that got a miner's old number, say).
TEST(EndGroupLeftoversTest, NeverTheDaemonsOwnGroup) {
  auto leader = platform::OpenProcess(getpgrp());
  if (!leader) GTEST_SKIP() << "the leader of this test's group is gone";
  auto created = leader->CreationTime();
  ASSERT_TRUE(created);
  EXPECT_THAT(platform::EndGroupLeftovers(getpgrp(), *created), testing::IsEmpty());
}

}  // namespace
