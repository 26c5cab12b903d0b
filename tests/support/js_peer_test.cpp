// The launcher against throwaway scripts: a peer that dies or stalls leaves
// its stderr in the test's output, and a live one is read line by line.
#include "support/js_peer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "localfs/fault_fs.hpp"

namespace ekv::support {
namespace {

using namespace std::chrono_literals;

class JsPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node not installed";
    // Empty, but it must exist: the launcher imports ./polyfill.mjs before the script, and node
    // exits when an import cannot be found.
    write("polyfill.mjs", "");
    // "die" exits before any output, "stall" stays alive on its timer and does not read stdin, and
    // any other mode greets and echoes.
    write("peer.mjs",
          "import * as readline from 'node:readline';\n"
          "const [mode] = process.argv.slice(2);\n"
          "if (mode === 'die') { console.error('boom: no relay'); process.exit(3); }\n"
          "if (mode === 'stall') { console.error('waiting for a relay'); setInterval(() => {}, "
          "1000); }\n"
          "else { console.log('ready ' + mode);\n"
          "  readline.createInterface({input: process.stdin}).on('line', (l) => {\n"
          "    if (l === 'quit') process.exit(0);\n"
          "    console.log('echo ' + l); }); }\n");
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.Path(name)) << text;
  }
  JsPeerOptions options(std::string mode) {
    return {.dir = dir_.path(), .args = {std::move(mode)}, .wait = 20s};
  }
  localfs::testing::TempDir dir_{"ekv-js-peer"};
};

// "die" closes its output at once, so its wait ends long before the 20 seconds; "stall" uses up
// its 2 seconds. As "stall" does not read "quit", the destructor then spends its five seconds and
// kills it.
TEST_F(JsPeerTest, AFailedWaitPrintsThePeersStderr) {
  struct Case {
    const char* mode;
    std::chrono::seconds wait;
    const char *stderr_text, *state;
  } cases[] = {
      {"die", 20s, "boom: no relay", "exited with 3"},
      {"stall", 2s, "waiting for a relay", "running"},
  };
  for (const auto& c : cases) {
    JsPeer js(options(c.mode));
    ::testing::internal::CaptureStderr();
    const std::string line = js.Line(c.wait);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(line, "") << c.mode;
    EXPECT_NE(printed.find(c.stderr_text), std::string::npos) << printed;
    EXPECT_NE(printed.find(c.state), std::string::npos) << printed;
    // The stderr file lasts until the destructor, so it can still be read after the peer has
    // exited.
    EXPECT_NE(js.Stderr().find(c.stderr_text), std::string::npos) << c.mode;
  }
}

TEST_F(JsPeerTest, ALivePeerAnswersLineByLine) {
  JsPeer js(options("7"));
  EXPECT_EQ(js.Words(), (std::vector<std::string>{"ready", "7"}));
  EXPECT_EQ(js.Ask("a b"), "echo a b");
  // The script exits on this, so the next Line finds the output closed, reaps the peer and reports
  // its exit code. The destructor's own "quit" then meets a closed pipe, which is harmless as
  // SIGPIPE is ignored.
  js.Send("quit");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(js.Line(), "");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("exited with 0"), std::string::npos);
}

}  // namespace
}  // namespace ekv::support
