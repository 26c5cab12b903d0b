// Runs against private D-Bus sessions that the test starts itself: two with a
// gnome-keyring each (two users), one with no Secret Service at all.
#include "platform/dataprotect/dataprotect.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/encoding/encoding.hpp"
#include "support/keyring.hpp"

namespace ekv::dataprotect {
namespace {

namespace fs = std::filesystem;
using testing::onPath;

// A child sends its error back as an index into this array, so parent and child must agree on the
// order; they do, as the child is a fork.
const base::Sentinel* const kIdentities[] = {&ErrUnavailable, &ErrKeyMissing, &ErrMalformed,
                                             &ErrDoesNotOpen, &ErrTooLarge};

// What an operation in a child process gave back.
struct Outcome {
  bool ok = false;
  // Stays -1 for a success, for an error that matches none of the entries, and when the child
  // itself failed.
  int identity = -1;  // index into kIdentities
  std::string message;
  Bytes bytes;
  bool Is(const base::Sentinel& s) const {
    return !ok && identity >= 0 && kIdentities[identity] == &s;
  }
};

// Used in the child only. It loops because a pipe may take fewer bytes than offered, and on
// failure leaves with status 3, which inSession reports as a failed child.
void writeAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = write(fd, c, n);
    if (w <= 0) _exit(3);
    c += w;
    n -= static_cast<size_t>(w);
  }
}

// False on an error or when the pipe ends before n bytes have come, as it does when the child dies
// early.
bool readAll(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// libsecret and GIO keep one session bus per process, so every user's
// operation runs in a child of its own with that user's bus address.
Outcome inSession(const std::string& address, const std::function<Result<Bytes>()>& op) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Set before op runs, because the bus address is read when the first connection is made.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    Result<Bytes> r = op();
    uint8_t ok = r ? 1 : 0;
    int8_t identity = -1;
    std::string message;
    Bytes bytes;
    if (r) {
      bytes = *r;
    } else {
      message = r.error().Message();
      for (size_t i = 0; i < std::size(kIdentities); ++i) {
        if (r.error().Is(*kIdentities[i])) identity = static_cast<int8_t>(i);
      }
    }
    // The reply is one byte for ok, one for the identity, then message and bytes, each behind a
    // 4-byte length. A 49-byte blob without a message takes 1 + 1 + 4 + 0 + 4 + 49 = 59 bytes.
    uint32_t mlen = static_cast<uint32_t>(message.size());
    uint32_t blen = static_cast<uint32_t>(bytes.size());
    writeAll(fds[1], &ok, 1);
    writeAll(fds[1], &identity, 1);
    writeAll(fds[1], &mlen, 4);
    writeAll(fds[1], message.data(), mlen);
    writeAll(fds[1], &blen, 4);
    writeAll(fds[1], bytes.data(), blen);
    close(fds[1]);
    // _exit skips the exit handlers and stdio buffers inherited from the test process, which would
    // otherwise run or be flushed a second time.
    _exit(0);
  }
  // The parent's copy of the write end has to be closed, or a read after the child's death would
  // wait forever instead of seeing the end.
  close(fds[1]);
  Outcome out;
  uint8_t ok = 0;
  int8_t identity = -1;
  uint32_t mlen = 0, blen = 0;
  // Read before waitpid: the largest blob, 65585 bytes, is more than a default Linux pipe holds,
  // so a child nobody reads from would block and never exit.
  if (readAll(fds[0], &ok, 1) && readAll(fds[0], &identity, 1) && readAll(fds[0], &mlen, 4)) {
    out.message.resize(mlen);
    if (readAll(fds[0], out.message.data(), mlen) && readAll(fds[0], &blen, 4)) {
      out.bytes.resize(blen);
      if (readAll(fds[0], out.bytes.data(), blen)) {
        out.ok = ok == 1;
        out.identity = identity;
      }
    }
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Whatever was read is dropped if the child crashed or left with an error, so a partial reply
  // cannot pass for a result.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    out = Outcome{};
    out.message = "child process failed";
  }
  return out;
}

// Opens a new Protector in a new process for each call, so nothing but the keyring links one call
// to the next.
Outcome seal(const std::string& address, const Bytes& secret) {
  return inSession(address, [&]() -> Result<Bytes> {
    auto p = EKV_TRY(Protector::Open());
    return p->Seal(secret);
  });
}

// Copies the clear bytes out of SecretBytes, which wipes its own on return, so that they can
// travel through the pipe.
Outcome unseal(const std::string& address, const Bytes& blob) {
  return inSession(address, [&]() -> Result<Bytes> {
    auto p = EKV_TRY(Protector::Open());
    SecretBytes plain = EKV_TRY(p->Unseal(blob));
    return Bytes(plain.View().begin(), plain.View().end());
  });
}

// A probe without side effects on the keyring: Open looks up no key and creates none.
Outcome openOnly(const std::string& address) {
  return inSession(address, []() -> Result<Bytes> {
    EKV_TRY(Protector::Open());
    return Bytes{};
  });
}

// The three sessions are started once and shared by all tests here, so keys stay in a keyring from
// one test to the next. Setup for the suite only records why it could not go on; SetUp then turns
// that reason into a skip of each test.
class DataProtectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"dbus-daemon", "gnome-keyring-daemon"}) {
      if (!onPath(tool)) {
        skip_reason_ = std::string("data protection tests skipped: ") + tool +
                       " is not installed (scripts/setup installs it)";
        return;
      }
    }
    // mkdtemp writes the final name into this buffer, so it has to be a writable array.
    char tmpl[] = "/tmp/ekv-dataprotect-XXXXXX";
    root_ = mkdtemp(tmpl);
    // A failed start stops the chain, and started then keeps the loops below from probing.
    bool started = alice_.start(root_, "alice", true) && bob_.start(root_, "bob", true) &&
                   bare_.start(root_, "bare", false);
    // Ready once each keyring owns its name on its bus.
    std::string last;
    for (testing::KeyringSession* s : {&alice_, &bob_}) {
      bool ready = false;
      // Up to 100 tries with 50 ms between them, so about five seconds for each keyring, plus the
      // time the probes take.
      for (int i = 0; started && !ready && i < 100; ++i) {
        Outcome o = openOnly(s->address);
        ready = o.ok;
        last = o.message;
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      started = started && ready;
    }
    if (!started) {
      skip_reason_ =
          "data protection tests skipped: the private keyring sessions did not start: " + last;
    }
  }
  static void TearDownTestSuite() {
    alice_.stop();
    bob_.stop();
    bare_.stop();
    // Empty when a tool was missing, because setup returned before the directory was made.
    if (!root_.empty()) fs::remove_all(root_);
  }
  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  }

  static inline std::string skip_reason_;
  static inline fs::path root_;
  static inline testing::KeyringSession alice_, bob_, bare_;
};

TEST_F(DataProtectTest, SealThenUnsealGivesTheSecretBackInALaterProcess) {
  // The two ends of the allowed range, nothing and exactly kMaxSecret bytes, with an ordinary
  // password between them.
  const std::vector<Bytes> secrets = {Bytes{}, base::ToBytes("correct horse battery staple"),
                                      Bytes(kMaxSecret, 0xA5)};
  std::vector<Bytes> sealed;
  for (const Bytes& s : secrets) {
    Outcome blob = seal(alice_.address, s);
    ASSERT_TRUE(blob.ok) << blob.message;
    // The search takes the first 8 bytes of the secret, which the empty one does not have.
    if (s.size() >= 8) {
      // The clear text never appears in what a caller will write to disk.
      EXPECT_EQ(std::search(blob.bytes.begin(), blob.bytes.end(), s.begin(), s.begin() + 8),
                blob.bytes.end());
    }
    sealed.push_back(blob.bytes);
  }
  EXPECT_NE(seal(alice_.address, secrets[1]).bytes, sealed[1]) << "each seal takes a fresh nonce";

  // Every call above and below is a process of its own: the key comes back
  // from the keyring, not from memory.
  for (size_t i = 0; i < secrets.size(); ++i) {
    Outcome plain = unseal(alice_.address, sealed[i]);
    ASSERT_TRUE(plain.ok) << plain.message;
    EXPECT_EQ(plain.bytes, secrets[i]);
  }
  // One byte over the limit is refused, while the secret of exactly kMaxSecret bytes above was
  // sealed.
  EXPECT_TRUE(seal(alice_.address, Bytes(kMaxSecret + 1, 1)).Is(ErrTooLarge));
}

TEST_F(DataProtectTest, DamagedOrForeignBlobsAreRefused) {
  Outcome sealed = seal(alice_.address, base::ToBytes("seat file bytes"));
  ASSERT_TRUE(sealed.ok) << sealed.message;
  const Bytes& blob = sealed.bytes;

  // The blob is whole, but the key ID in it is not in this keyring, so the answer is a missing key
  // and not a failed decryption.
  Outcome foreign = unseal(bob_.address, blob);
  EXPECT_TRUE(foreign.Is(ErrKeyMissing)) << "another user's key: " << foreign.message;

  struct Case {
    const char* name;
    size_t at;  // byte flipped; SIZE_MAX truncates instead
    const base::Sentinel* want;
  };
  // The offsets follow the header: magic 0 to 3, version 4, key ID 5 to 20, nonce 21 to 32. The
  // 15-byte secret then fills 33 to 47 and the tag 48 to 63. A flipped ID bit gives ErrKeyMissing
  // because the lookup comes before decryption; changes to the nonce, ciphertext or tag are found
  // by GCM.
  const Case cases[] = {
      {"magic", 0, &ErrMalformed},
      {"version", 4, &ErrMalformed},
      {"key ID", 5, &ErrKeyMissing},
      {"nonce", 21, &ErrDoesNotOpen},
      {"ciphertext", 33, &ErrDoesNotOpen},
      {"tag", blob.size() - 1, &ErrDoesNotOpen},
      {"truncated", SIZE_MAX, &ErrMalformed},
  };
  for (const Case& c : cases) {
    Bytes bad = blob;
    if (c.at == SIZE_MAX) {
      // 20 bytes are fewer than the 49 of the smallest blob, so the length check refuses them.
      bad.resize(20);
    } else {
      bad[c.at] ^= 0x01;
    }
    Outcome r = unseal(alice_.address, bad);
    EXPECT_TRUE(r.Is(*c.want)) << c.name << ": " << r.message;
  }
}

// The output of a command, or nullopt when it failed.
std::optional<std::string> capture(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A command that exits with an error gives nullopt even if it printed something.
  if (pclose(p) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST_F(DataProtectTest, LayoutMatchesAnIndependentReaderAndWriter) {
  if (!onPath("secret-tool") || std::system("python3 -c 'import cryptography' 2>/dev/null") != 0) {
    GTEST_SKIP() << "secret-tool (libsecret-tools) or python3-cryptography is not installed";
  }
  const Bytes secret = base::ToBytes("a validator's wallet password");
  Outcome sealed = seal(alice_.address, secret);
  ASSERT_TRUE(sealed.ok) << sealed.message;
  // The key as the keyring holds it, handed to the script on its standard input.
  const fs::path record = root_ / "alice-record";
  // Sets the address for the one command it precedes, so secret-tool asks this session's keyring
  // and not that of whoever runs the tests.
  const std::string bus = "DBUS_SESSION_BUS_ADDRESS='" + alice_.address + "' ";
  // Searches by application and role without an ID, as Seal does. Every seal in this keyring
  // reuses the first key, so this is the one that sealed the blob.
  ASSERT_EQ(std::system((bus + "secret-tool lookup application kestrowin role seal-key > '" +
                         record.string() + "'")
                            .c_str()),
            0);
  const std::string script =
      "python3 '" EKV_SOURCE_DIR "/src/platform/dataprotect/sealed_format.py' ";
  // First the script opens what Seal wrote, then Unseal opens what the script wrote. A layout
  // mistake made alike in Seal and Unseal would survive a plain round trip but not this.
  auto opened = capture(script + "open " + encoding::HexEncode(sealed.bytes) + " < '" +
                        record.string() + "'");
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, encoding::HexEncode(secret));

  auto written =
      capture(script + "seal " + encoding::HexEncode(secret) + " < '" + record.string() + "'");
  ASSERT_TRUE(written);
  Outcome back = unseal(alice_.address, encoding::HexDecode(*written).value());
  ASSERT_TRUE(back.ok) << back.message;
  EXPECT_EQ(back.bytes, secret);
  fs::remove(record);
}

// Works on bob's keyring, so the key that the other tests use in alice's is left alone.
TEST_F(DataProtectTest, DeletedKeyNoLongerOpens) {
  if (!onPath("secret-tool")) GTEST_SKIP() << "secret-tool (libsecret-tools) is not installed";
  Outcome sealed = seal(bob_.address, base::ToBytes("service password"));
  ASSERT_TRUE(sealed.ok) << sealed.message;
  // What a user does in the keyring manager: remove every Kestrowin key.
  std::string clear = "DBUS_SESSION_BUS_ADDRESS='" + bob_.address +
                      "' secret-tool clear application kestrowin role seal-key";
  ASSERT_EQ(std::system(clear.c_str()), 0);
  Outcome gone = unseal(bob_.address, sealed.bytes);
  EXPECT_TRUE(gone.Is(ErrKeyMissing)) << gone.message;
  // New secrets get a new key; the old blob stays unopenable.
  Outcome fresh = seal(bob_.address, base::ToBytes("x"));
  // Seal found no key and made another with a new random ID. The old blob still names the deleted
  // ID, so the new key is not even tried on it.
  ASSERT_TRUE(fresh.ok) << fresh.message;
  EXPECT_TRUE(unseal(bob_.address, fresh.bytes).ok);
  EXPECT_TRUE(unseal(bob_.address, sealed.bytes).Is(ErrKeyMissing));
}

TEST_F(DataProtectTest, NoSecretServiceFailsClearly) {
  const std::string nowhere = "unix:path=" + (root_ / "no-such-bus").string();
  // Two ways to have no service: a bus that runs without a keyring, and an address where no bus
  // listens.
  for (const std::string& address : {bare_.address, nowhere}) {
    Outcome r = seal(address, base::ToBytes("never kept in the clear"));
    EXPECT_TRUE(r.Is(ErrUnavailable)) << address << ": " << r.message;
    EXPECT_TRUE(r.bytes.empty());
    // The sentinel's own text must be in the message, whatever detail was added to it.
    EXPECT_NE(r.message.find("per-user data protection is unavailable"), std::string::npos);
  }
  // Nothing was left behind for a later fallback to find.
  for (const auto& entry : fs::recursive_directory_iterator(root_ / "bare")) {
    // Only the bus configuration, directories and sockets may be there; any other file would mean
    // that something was written to disk in place of the keyring.
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "bus.conf" || entry.is_directory() || entry.is_socket()) << name;
  }
}

}  // namespace
}  // namespace ekv::dataprotect
