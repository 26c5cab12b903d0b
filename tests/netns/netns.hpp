// Throwaway network namespaces for tests: hosts behind NATs, public and
// private sides, broken routes. Everything a Lab makes lives inside its own
// namespaces, so deleting them removes links, addresses and NAT rules too,
// and nothing is ever connected to the namespace the test runs in.
#pragma once

#include <string>
#include <vector>

#include "platform/base/error.hpp"

// Skips the calling test where namespaces cannot be made.
#define SKIP_WITHOUT_NAMESPACES()                                                  \
  do {                                                                             \
    if (auto why = ::ekv::netns::Unavailable(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

namespace ekv::netns {

// Why namespaces cannot be made here (not root, or the kernel refuses), or
// "" when they can. Missing tools are not a reason: a test fails on them.
std::string Unavailable();

// Runs argv and waits; fails with its output when it exits non-zero.
base::Status Run(const std::vector<std::string>& argv, std::string* out = nullptr);

// One end of a veth pair: namespace, interface name, addresses ("10.0.0.2/24",
// "2a01:4f8::2/64"; IPv6 ones are added without duplicate detection).
// `bridge` puts the end into that bridge of its namespace instead.
struct End {
  std::string ns, dev;
  std::vector<std::string> addrs;
  std::string bridge;
};

class Lab {
 public:
  // Removes namespaces left by labs of processes that no longer run.
  Lab();
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // A namespace with its loopback up.
  base::Status Add(const std::string& ns);
  base::Status Link(const End& a, const End& b);
  // `dest` is "default" or a prefix; `via` an address on a linked peer.
  base::Status Route(const std::string& ns, const std::string& dest, const std::string& via);
  // Forwards between its links and rewrites what leaves through `out_dev`
  // to that interface's address: a home router.
  base::Status Masquerade(const std::string& ns, const std::string& out_dev);
  // A bridge that links join as a switch port.
  base::Status Bridge(const std::string& ns, const std::string& dev);

  // The common shapes. Wan: a namespace holding one bridge "wan0", the shared
  // "internet" of the lab (its addresses look public but lead nowhere: no
  // namespace of a lab is linked to the one the test runs in). Public: a
  // host on it, interface "eth0". BehindNat: a home router on it ("wan" out
  // to the bridge, "lan" in) that masquerades a host ("eth0") on its LAN
  // with a default route through it.
  base::Status Wan(const std::string& ns = "wan");
  base::Status Public(const std::string& ns, const std::string& addr,
                      const std::string& wan = "wan");
  struct Home {
    std::string router, router_wan_addr, router_lan_addr, host, host_addr;
  };
  base::Status BehindNat(const Home& h, const std::string& wan = "wan");
  // A host "home" (11.7.1.2, 2a01:4f8:1::2) on one link with "isp"
  // (11.7.1.1, 2a01:4f8:1::1), its IPv6 default route through it; past that
  // link every IPv6 packet vanishes without an answer, while neighbour
  // discovery still works, so the home host cannot tell.
  base::Status BlackHoledIPv6();

  // Loads an nftables ruleset into the namespace.
  base::Status Nft(const std::string& ns, const std::string& ruleset);
  base::Status Sh(const std::string& ns, const std::string& script);

  // The system's name of a namespace, and the prefix that runs a program in it.
  std::string Name(const std::string& ns) const;
  std::vector<std::string> Exec(const std::string& ns) const;

  // Puts the calling thread into a namespace until the guard ends. Threads
  // started meanwhile stay there, and sockets keep the namespace they were
  // made in: an event loop and a host made inside the guard live there.
  class Inside {
   public:
    Inside(Inside&& o) noexcept : home_(o.home_) { o.home_ = -1; }
    Inside(const Inside&) = delete;
    ~Inside();

   private:
    friend class Lab;
    explicit Inside(int home) : home_(home) {}
    int home_ = -1;
  };
  base::Result<Inside> Enter(const std::string& ns) const;

 private:
  std::string prefix_;
  std::vector<std::string> made_;
  int ports_ = 0;
};

}  // namespace ekv::netns
