// The lab itself: a NAT that rewrites and refuses as a home router does, and
// nothing left behind.
#include "netns.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace ekv::netns {
namespace {

// The inode number identifies a namespace: threads in the same one read the same number.
ino_t ownNamespace() {
  struct stat st {};
  EXPECT_EQ(stat("/proc/thread-self/ns/net", &st), 0);
  return st.st_ino;
}

// The socket belongs to the namespace the calling thread is in now and stays there after the guard
// ends. The caller closes it.
int listenOn(const char* ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  EXPECT_EQ(listen(fd, 8), 0);
  return fd;
}

// 0 when connected, else the errno of the attempt (ETIMEDOUT after 1 s).
int connectTo(const char* ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // On Linux the send timeout also bounds connect, which then fails with EINPROGRESS; without it a
  // dropped SYN would hold the test for minutes.
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int err = rc == 0 ? 0 : (errno == EINPROGRESS || errno == EAGAIN ? ETIMEDOUT : errno);
  close(fd);
  return err;
}

// Takes one queued connection and gives the client's address as this side sees it; blocks while
// the queue is empty.
std::string acceptedFrom(int lfd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd = accept(lfd, reinterpret_cast<sockaddr*>(&peer), &len);
  if (fd < 0) return "accept failed";
  close(fd);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return text;
}

TEST(Netns, HomeBehindNatReachesOutButNotIn) {
  SKIP_WITHOUT_NAMESPACES();
  Lab lab;
  ASSERT_TRUE(lab.Wan());
  ASSERT_TRUE(lab.Public("pub", "11.7.0.10/24"));
  ASSERT_TRUE(lab.BehindNat({"router", "11.7.0.20/24", "10.1.0.1/24", "home", "10.1.0.2/24"}));
  const ino_t home_ns = ownNamespace();

  int pub_listener, home_listener;
  {
    auto in = lab.Enter("pub");
    ASSERT_TRUE(in);
    EXPECT_NE(ownNamespace(), home_ns);
    pub_listener = listenOn("0.0.0.0", 4001);
  }
  EXPECT_EQ(ownNamespace(), home_ns);
  {
    auto in = lab.Enter("home");
    ASSERT_TRUE(in);
    home_listener = listenOn("0.0.0.0", 4002);
    // Succeeds before anyone calls accept, because the kernel completes the handshake into the
    // listen backlog. That lets a single thread play both sides.
    EXPECT_EQ(connectTo("11.7.0.10", 4001), 0);
  }
  // The public side sees the router, not the home host.
  EXPECT_EQ(acceptedFrom(pub_listener), "11.7.0.20");
  {
    auto in = lab.Enter("pub");
    ASSERT_TRUE(in);
    // Port 4002 is open on the home host, so a failure here comes from the router, which has no
    // rule passing the port inwards.
    EXPECT_NE(connectTo("11.7.0.20", 4002), 0) << "the router forwarded an unsolicited connection";
    EXPECT_NE(connectTo("10.1.0.2", 4002), 0) << "the private side is routable from outside";
  }
  close(pub_listener);
  close(home_listener);
}

TEST(Netns, NothingOutlivesTheLab) {
  SKIP_WITHOUT_NAMESPACES();
  std::vector<std::string> names;
  {
    Lab lab;
    ASSERT_TRUE(lab.Wan());
    ASSERT_TRUE(lab.BehindNat({"r", "11.7.0.2/24", "10.2.0.1/24", "h", "10.2.0.2/24"}));
    for (auto n : {"wan", "r", "h"}) names.push_back(lab.Name(n));
    // Checked while the lab lives, so that the absence tested below means something.
    for (const auto& n : names) EXPECT_TRUE(std::filesystem::exists("/run/netns/" + n)) << n;
  }
  for (const auto& n : names) EXPECT_FALSE(std::filesystem::exists("/run/netns/" + n)) << n;

  // A lab of a process killed before its destructor ran is swept by the next.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  // Reaping matters: a zombie still answers signal 0, and the sweep would take its lab for a live
  // one.
  waitpid(dead, nullptr, 0);
  // Same shape as a real lab's name: tag, pid, serial, short name.
  std::string stale = "ekvt" + std::to_string(dead) + "-0-left";
  ASSERT_TRUE(netns::Run({"ip", "netns", "add", stale}));
  { Lab sweeper; }
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + stale));
}

TEST(Netns, ThreadsStartedInsideStayInside) {
  SKIP_WITHOUT_NAMESPACES();
  Lab lab;
  ASSERT_TRUE(lab.Add("a"));
  ino_t inside = 0, from_thread = 0;
  {
    auto in = lab.Enter("a");
    ASSERT_TRUE(in);
    inside = ownNamespace();
    // A new thread inherits the network namespace of the thread that starts it.
    std::thread([&] { from_thread = ownNamespace(); }).join();
  }
  EXPECT_EQ(from_thread, inside);
  EXPECT_NE(ownNamespace(), inside);
  // The namespace file cannot be opened, so Enter fails before it switches anything.
  EXPECT_FALSE(lab.Enter("missing"));
}

}  // namespace
}  // namespace ekv::netns
