// The instance lock and the launch socket, over a real Unix socket in a private folder.
#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "support/temp_dir.h"

namespace quillmar::test_support {
namespace {

using shell::HandedOver;
using shell::InstanceLock;
using shell::Launch;

class SingleInstanceTest : public ::testing::Test {
 protected:
  // Acquiring has three outcomes. An error fails the test with its text, a launch handed to
  // another holder gives null without a failure of its own, and a lock is moved out to the caller.
  // Tests therefore assert on the result before they use it.
  std::unique_ptr<InstanceLock> take() {
    auto got = InstanceLock::acquire(dir_.path(), "app.quillmar.test", {{"first"}, "/", ""});
    if (!got) ADD_FAILURE() << got.error();
    if (!got || !std::holds_alternative<std::unique_ptr<InstanceLock>>(*got)) return nullptr;
    return std::move(std::get<std::unique_ptr<InstanceLock>>(*got));
  }
  // The handler captures this fixture and runs while a launch is being served, so the lock must
  // not outlive the fixture; the tests keep it in a local variable, which goes first.
  void serve(InstanceLock& lock) {
    runtime_.start();
    lock.serve(runtime_, [this](Launch launch) {
      std::lock_guard guard(mutex_);
      launches_.push_back(std::move(launch));
      cv_.notify_all();
    });
  }

  TempDir dir_;
  Runtime runtime_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Launch> launches_;  // guarded by mutex_
};

TEST_F(SingleInstanceTest, ALaterLaunchIsHandedOverWithItsArgumentsAndFolder) {
  auto first = take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->socket_path(), dir_.path() / "app.quillmar.test.sock");
  serve(*first);

  // The message travels as one line, so the newline and the quotes in the last argument have to be
  // escaped on the way and restored at the other end, and the letters outside ASCII have to
  // survive.
  Launch second{{"/opt/q/bin/quillmar_agent", "--flag", "ünï \"quoted\"\n"},
                "/home/u/some dir",
                "gnome-shell/Quillmar Agent/4321-0-host_TIME1234"};
  auto got = InstanceLock::acquire(dir_.path(), "app.quillmar.test", second);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*got));
  // The answer comes after the handler ran.
  std::lock_guard guard(mutex_);
  ASSERT_EQ(launches_.size(), 1u);
  EXPECT_EQ(launches_[0].args, second.args);
  EXPECT_EQ(launches_[0].cwd, second.cwd);
  EXPECT_EQ(launches_[0].activation_token, second.activation_token);
}

TEST_F(SingleInstanceTest, EveryLaterLaunchReachesTheHandler) {
  auto first = take();
  ASSERT_TRUE(first);
  serve(*first);
  // Each round is a new connection, so the server has to go on accepting after it has answered
  // one. Since each call waits for its answer, the launches arrive in the order of the loop.
  for (int i = 0; i < 3; ++i) {
    auto got =
        InstanceLock::acquire(dir_.path(), "app.quillmar.test", {{std::to_string(i)}, "/", ""});
    ASSERT_TRUE(got && std::holds_alternative<HandedOver>(*got));
  }
  std::lock_guard guard(mutex_);
  ASSERT_EQ(launches_.size(), 3u);
  EXPECT_EQ(launches_[2].args, std::vector<std::string>{"2"});
}

TEST_F(SingleInstanceTest, TheLockGoesWithItsHolderAndAStaleSocketIsReplaced) {
  auto first = take();
  ASSERT_TRUE(first);
  first.reset();  // as if the process had ended: the socket file stays behind
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "app.quillmar.test.sock"));
  // The lock decides who is first, not the socket file: the file left behind does not stop a new
  // holder, whose own socket must then be reachable at the same path.
  auto again = take();
  ASSERT_TRUE(again);
  serve(*again);
  auto got = InstanceLock::acquire(dir_.path(), "app.quillmar.test", {{}, "/", ""});
  ASSERT_TRUE(got && std::holds_alternative<HandedOver>(*got));
}

TEST_F(SingleInstanceTest, AHolderThatNeverListensIsAnErrorAfterThePatience) {
  auto first = take();
  ASSERT_TRUE(first);
  // With the lock held and no socket to connect to, a newcomer can neither become the first
  // instance nor hand its launch over. It gives up once the 100 milliseconds passed below are
  // over.
  std::filesystem::remove(dir_.path() / "app.quillmar.test.sock");
  auto got = InstanceLock::acquire(dir_.path(), "app.quillmar.test", {{}, "/", ""},
                                   std::chrono::milliseconds(100));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "another instance holds \"" +
                             (dir_.path() / "app.quillmar.test.lock").string() +
                             "\" but does not listen on \"" +
                             (dir_.path() / "app.quillmar.test.sock").string() + "\"");
}

TEST_F(SingleInstanceTest, AMalformedLineIsIgnoredAndTheNextLaunchStillWorks) {
  auto first = take();
  ASSERT_TRUE(first);
  serve(*first);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // The zeroed structure supplies the terminating null of sun_path, because the copy below brings
  // none. The path must be shorter than that array.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = first->socket_path().string();
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The object takes ten bytes and the newline one more. It is valid JSON, but args is a number
  // where a list belongs.
  ASSERT_EQ(::write(fd, "{\"args\":1}\n", 11), 11);
  char buf[8];
  EXPECT_EQ(::read(fd, buf, sizeof buf), 0);  // closed without an answer
  ::close(fd);

  auto got = InstanceLock::acquire(dir_.path(), "app.quillmar.test", {{"ok"}, "/", ""});
  ASSERT_TRUE(got && std::holds_alternative<HandedOver>(*got));
  std::lock_guard guard(mutex_);
  // One launch and not two: the malformed line never reached the handler.
  ASSERT_EQ(launches_.size(), 1u);
  EXPECT_EQ(launches_[0].args, std::vector<std::string>{"ok"});
}

TEST(LaunchLineTest, RoundTripsAndRefusesOtherShapes) {
  Launch launch{{"a", "b c", "\"\\\n"}, "/x", ""};
  // An empty token is left out of the line altogether, and reading such a line gives the empty
  // token back.
  EXPECT_EQ(shell::launch_line(launch), R"({"args":["a","b c","\"\\\n"],"cwd":"/x"})");
  auto back = shell::read_launch_line(shell::launch_line(launch));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, launch.args);
  EXPECT_EQ(back->cwd, launch.cwd);
  EXPECT_EQ(back->activation_token, "");

  // A token is one more key, which a running instance of an older build ignores; a line
  // of such a build carries none.
  launch.activation_token = "token 1";
  EXPECT_EQ(shell::launch_line(launch),
            R"({"args":["a","b c","\"\\\n"],"cwd":"/x","activation_token":"token 1"})");
  back = shell::read_launch_line(shell::launch_line(launch));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, launch.args);
  EXPECT_EQ(back->activation_token, "token 1");
  // Keys the reader does not know are skipped, whatever the type of their value.
  back = shell::read_launch_line(R"({"args":[],"cwd":"/","from_a_later_build":[1]})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->activation_token, "");

  struct Case {
    const char* line;
    const char* error;
  };
  // The first line is no JSON at all and gets the parser's own message. The others parse but have
  // the wrong shape: a number among the arguments, no cwd, a string for args, a list at the top,
  // and a token that is not a string. The token may be missing, but when present it must be text.
  for (const Case& c :
       {Case{"", "EOF while parsing a value at line 1 column 0"},
        Case{"{\"args\":[1],\"cwd\":\"/\"}", "not a launch message"},
        Case{"{\"args\":[]}", "not a launch message"},
        Case{"{\"args\":\"a\",\"cwd\":\"/\"}", "not a launch message"},
        Case{"[]", "not a launch message"},
        Case{"{\"args\":[],\"cwd\":\"/\",\"activation_token\":1}", "not a launch message"}}) {
    EXPECT_EQ(shell::read_launch_line(c.line), std::unexpected(std::string(c.error))) << c.line;
  }
}

}  // namespace
}  // namespace quillmar::test_support
