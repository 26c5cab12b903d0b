// The road's private Tor network on 127.0.0.1, in a process of its own so
// that the nodes' tors find it while the test drives them. Writes the client
// options into <folder>/tor-args (one per line) and prints "tor <pid>" for
// every relay, then "ready"; stops every relay at the end of stdin.
#include <cstdio>
#include <iostream>
#include <string>

#include "localfs/localfs.hpp"
#include "tornet/tornet.hpp"

using namespace ekv;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  tornet::Network::Options options;
  options.dir = folder + "/net";
  options.limit = std::chrono::seconds(300);
  auto net = tornet::Network::Start(options);
  if (!net) {
    std::fprintf(stderr, "tornet: %s\n", net.error().what());
    return 1;
  }
  std::string args;
  for (const std::string& a : (*net)->ClientArgs()) args += a + "\n";
  if (base::Status st =
          localfs::AtomicWrite(localfs::Path(folder) / "tor-args", base::AsBytes(args));
      !st) {
    std::fprintf(stderr, "tor-args: %s\n", st.error().what());
    (void)(*net)->Stop();
    return 1;
  }
  for (pid_t pid : (*net)->Pids()) std::printf("tor %d\n", static_cast<int>(pid));
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  base::Status stopped = (*net)->Stop();
  std::printf("stopped %s\n", stopped ? "ok" : stopped.error().what());
  return stopped ? 0 : 1;
}
