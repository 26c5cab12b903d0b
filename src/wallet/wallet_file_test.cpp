/*
 * Saves and loads wallet files in a real temporary folder and checks what gets written, what is
 * refused and what a crash leaves behind. The fixture gives a test its own folder and passes one
 * cheap key cost to both SaveWithKdf and LoadWithKdf; the cost is not stored in the file, so a
 * mismatch looks like a wrong password. Size limits and payload rules are reached with bytes the
 * tests write themselves, sealed by hand where decryption has to succeed. The last test goes
 * through the public Save and Load at their own cost.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "localfs/fault_fs.hpp"
#include "wallet/internal.hpp"
#include "wallet/wallet.hpp"

namespace ekv::wallet {
namespace {

namespace fs = std::filesystem;
using localfs::testing::FaultFs;
using localfs::testing::Pending;

// An array, not a pointer, so that sizeof less 1 gives the text's length, 93 bytes, for the file
// size check below.
const char kAbandon[] =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
// 21 bytes, inside the accepted range of 12 to 1024.
const char kPassword[] = "correct horse battery";
// Cheap Argon2id so the format is exercised without 64 MiB per call.
const internal::FileKdf kFast{1, 64, 1};

class WalletFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so it needs a mutable buffer.
    std::string tmpl = (fs::temp_directory_path() / "ekv-wallet-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "wallet.enc").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Wallet can be moved but not copied, so each call derives a new one; the fixed phrase gives
  // them all the same address.
  Wallet wallet() { return Wallet::FromMnemonic(kAbandon, "").value(); }
  Status save(const std::string& path, std::string_view password = kPassword) {
    return internal::SaveWithKdf(wallet(), path, password, kFast);
  }
  // Has to use the same cost as save(): with another one the password yields a different key and
  // the tag check fails.
  Result<Wallet> load(const std::string& path, std::string_view password = kPassword) {
    return internal::LoadWithKdf(path, password, kFast);
  }
  // A file that can't be opened reads as empty, so callers check the size or the save result
  // first.
  base::Bytes read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return base::Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // Goes around the wallet's own create-only writing, so a test can replace a file with damaged
  // bytes.
  void write(const std::string& path, const base::Bytes& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  // A correctly sealed file around any plaintext.
  base::Bytes sealed(std::string_view plaintext, std::string_view password = kPassword) {
    // The length is given because the magic ends in a zero byte, which a plain C string would
    // drop.
    base::Bytes file = base::ToBytes(std::string_view("EKVWLT2\0", 8));
    // 16 salt bytes (0 to 15) and 12 nonce bytes (16 to 27) complete the 36-byte header.
    for (int i = 0; i < 28; ++i) file.push_back(static_cast<uint8_t>(i));
    const auto key = crypto::Argon2id(base::AsBytes(password), base::ByteView(file).subspan(8, 16),
                                      kFast.passes, kFast.memory_kib, kFast.lanes, 32)
                         .value();
    // At this point file holds just the header, and all 36 bytes are authenticated as additional
    // data, as SealFile does. Appending the ciphertext before this call would change that data and
    // OpenFile would reject the result.
    const auto ct = crypto::AesGcmSeal(key.view(), base::ByteView(file).subspan(24, 12),
                                       base::AsBytes(plaintext), file)
                        .value();
    base::Append(file, ct);
    return file;
  }
  // Lists whatever is in the folder, so a leftover temporary shows up too. Directory order is
  // unspecified, hence the sort.
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(WalletFile, SaveThenLoadRoundTrips) {
  ASSERT_TRUE(save(path_));
  const base::Bytes file = read(path_);
  // 36 header bytes plus a 16-byte tag is the least a file can have; stopping here also keeps the
  // read of the first 8 bytes in range.
  ASSERT_GE(file.size(), 52u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 8), std::string("EKVWLT2\0", 8));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"wallet.enc"});  // no temporary left

  auto w = load(path_);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(w->Mnemonic(), kAbandon);
  EXPECT_EQ(w->Address(), wallet().Address());

  // The payload's exact bytes, as the standard encoder writes them.
  EXPECT_EQ(file.size(),
            36 + std::string_view(R"({"version":2,"mnemonic":"","passphrase":""})").size() +
                sizeof(kAbandon) - 1 + 16);
  // A relative path resolves against the working folder.
  const fs::path cwd = fs::current_path();
  // The bare name has no slash, so splitWalletPath takes "." as the folder. The working folder
  // belongs to the whole process: the check is an EXPECT so that it is put back even on failure,
  // before TearDown deletes the folder.
  fs::current_path(dir_);
  EXPECT_TRUE(load("wallet.enc"));
  fs::current_path(cwd);
}

TEST_F(WalletFile, PassphraseSurvivesTheFile) {
  // The accent is already in decomposed form, and <, & and > are characters some JSON encoders
  // escape. The address depends on the passphrase, so equal addresses show that it came back
  // intact.
  auto w = Wallet::FromMnemonic(kAbandon, "cafe\xCC\x81 <&>").value();
  ASSERT_TRUE(internal::SaveWithKdf(w, path_, kPassword, kFast));
  auto back = load(path_);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Address(), w.Address());
}

// A passphrase is limited as typed but stored in NFKD form, which can be far
// longer; Save must refuse what Load would refuse instead of writing it.
TEST_F(WalletFile, SavesOnlyWhatLoadCanOpen) {
  const std::string ligature = "\xEF\xB7\xBA";  // one character, 18 after NFKD
  struct Case {
    size_t chars;
    bool ok;
  };
  // The ligature is 3 bytes typed and 33 after NFKD. 31 of them make 1023 stored bytes, which fit
  // in 1024; 32 make 1056, which don't. 341 are 1023 bytes as typed, so FromMnemonic still takes
  // them, but Save has to refuse the expanded text.
  for (const Case c : {Case{31, true}, Case{32, false}, Case{341, false}}) {
    std::string pass;
    for (size_t i = 0; i < c.chars; ++i) pass += ligature;
    auto w = Wallet::FromMnemonic(kAbandon, pass);
    ASSERT_TRUE(w) << c.chars;
    const std::string path = (dir_ / base::Sprintf("w%zu", c.chars)).string();
    auto s = internal::SaveWithKdf(*w, path, kPassword, kFast);
    if (c.ok) {
      ASSERT_TRUE(s) << s.error().Message();
      auto back = load(path);
      ASSERT_TRUE(back) << back.error().Message();
      EXPECT_EQ(back->Address(), w->Address());
    } else {
      ASSERT_FALSE(s) << c.chars;
      EXPECT_EQ(s.error().Message(), "wallet input too long");
      EXPECT_EQ(entries().size(), 1u) << c.chars;  // only the first, loadable wallet
    }
  }
}

// JSON keeps only UTF-8: a passphrase with other bytes would be written with
// U+FFFD in their place, and the file would open another wallet.
TEST_F(WalletFile, RefusesTextsTheFileCannotGiveBack) {
  const char* const passphrases[] = {
      "\xFF",                 // never part of UTF-8
      "caf\xC3",              // cut short
      "\xC0\xAF",             // overlong "/"
      "\xED\xA0\x80",         // a surrogate
      "ok \xF4\x90\x80\x80",  // past U+10FFFF
  };
  for (const char* pass : passphrases) {
    auto w = Wallet::FromMnemonic(kAbandon, pass);
    // Making the wallet succeeds because normalisation passes such bytes through; the refusal
    // belongs to Save alone.
    ASSERT_TRUE(w) << pass;
    auto s = internal::SaveWithKdf(*w, path_, kPassword, kFast);
    ASSERT_FALSE(s) << pass;
    EXPECT_TRUE(s.error().Is(ErrInputEncoding)) << s.error().Message();
    // The encoding check runs before the folder or a file is touched, so not even a temporary may
    // remain.
    EXPECT_TRUE(entries().empty());
  }
}

TEST_F(WalletFile, SaveMakesTheFolderOwnerOnly) {
  // Starts wide open, so the 0700 below can only come from Save.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  ASSERT_TRUE(save(path_));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A linked folder is refused, as state folders are.
  const fs::path linked = dir_ / "linked";
  fs::create_directory(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", linked);
  // The refusal has to come before WriteNew, or the file would land in the folder behind the link.
  auto s = save((linked / "wallet.enc").string());
  ASSERT_FALSE(s);
  EXPECT_FALSE(fs::exists(dir_ / "real" / "wallet.enc"));
}

// A crash at every changing call of Save, then a power cut dropping, keeping
// or keeping only the newest unflushed change: there is no wallet file or one
// that opens, and one that opens whenever Save reported success.
TEST_F(WalletFile, CrashAndPowerCutAtEveryStep) {
  const std::string want = wallet().Address();
  enum Policy { kDropAll, kKeepAll, kKeepNewest };
  int run = 0;
  for (Policy policy : {kDropAll, kKeepAll, kKeepNewest}) {
    // No upper bound is needed: once n exceeds the number of calls Save makes, the fault doesn't
    // fire and the loop breaks at its end.
    for (int n = 1;; ++n) {
      SCOPED_TRACE(::testing::Message() << "policy " << policy << ", crash at call " << n);
      // A new folder for each run, since a file left by the previous one would block the
      // create-only save.
      const fs::path folder = dir_ / base::Sprintf("run%d", ++run);
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
      const std::string path = (folder / "wallet.enc").string();
      FaultFs ffs;
      ffs.FailAt(n, true);
      const Status s = internal::SaveWithKdf(wallet(), path, kPassword, kFast, ffs);
      const bool crashed = ffs.Fired();
      // Counted before the cut, because the callback needs the total to recognise the newest
      // change: with 3 pending, kKeepNewest keeps only index 2.
      const size_t pending = ffs.PendingChanges().size();
      ffs.PowerCut([&](size_t i, const Pending&) {
        return policy == kKeepAll || (policy == kKeepNewest && i + 1 == pending);
      });
      // Holds under kDropAll too, so Save must have flushed both the file and its name before it
      // reports success.
      if (s && !crashed) {
        ASSERT_TRUE(fs::exists(path)) << "an acknowledged save was lost";
      }
      if (fs::exists(path)) {
        auto w = load(path);
        ASSERT_TRUE(w) << w.error().Message();
        EXPECT_EQ(w->Address(), want);
      } else {
        // Whatever the crash left in the folder, such as a temporary, must not stand in the way of
        // a retry.
        ASSERT_TRUE(save(path)) << "the name stays free for the next save";
      }
      if (!crashed) break;
    }
  }
}

TEST_F(WalletFile, SurvivesSigkill) {
  std::mt19937_64 rng(11);
  const std::string want = wallet().Address();
  int killed = 0;
  for (int trial = 0; trial < 30; ++trial) {
    const fs::path folder = dir_ / base::Sprintf("t%d", trial);
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string path = (folder / "wallet.enc").string();
    // Made outside the callback, so that deriving the seed is not part of the work being killed.
    const Wallet w = wallet();
    localfs::testing::Killed k = localfs::testing::RunAndKill(
        [&](const std::function<void(uint64_t)>& ack) {
          // _exit ends the child without running the test program's exit handlers; the code 1
          // shows up in the exit_code check.
          if (!internal::SaveWithKdf(w, path, kPassword, kFast)) ::_exit(1);
          // Sent only after Save has succeeded, so an acknowledged trial must have its file, while
          // an unacknowledged one may or may not.
          ack(1);
        },
        std::chrono::microseconds(3000), rng);
    ASSERT_EQ(k.exit_code, 0);
    killed += k.acked.empty() ? 1 : 0;
    if (!k.acked.empty()) {
      ASSERT_TRUE(fs::exists(path));
    }
    if (fs::exists(path)) {
      auto back = load(path);
      ASSERT_TRUE(back) << "trial " << trial << ": " << back.error().Message();
      EXPECT_EQ(back->Address(), want);
    } else {
      ASSERT_TRUE(save(path)) << "trial " << trial;
    }
  }
  // If no trial was cut off before its acknowledgement, the loop has shown nothing about
  // interrupted saves.
  EXPECT_GT(killed, 0);
}

TEST_F(WalletFile, PasswordLengths) {
  struct Case {
    size_t len;
    bool ok;
  };
  // Both ends of the range and the first length outside each.
  for (const Case c : {Case{11, false}, Case{12, true}, Case{1024, true}, Case{1025, false}}) {
    const std::string pw(c.len, '\xFE');  // any byte values
    const std::string path = (dir_ / base::Sprintf("w%zu", c.len)).string();
    auto s = save(path, pw);
    EXPECT_EQ(bool(s), c.ok) << c.len;
    if (!c.ok) {
      EXPECT_EQ(s.error().Message(), "wallet password must contain 12 to 1024 bytes");
      ASSERT_TRUE(save(path));  // a file to refuse without touching
      // The file was saved under kPassword, so without the length check this would report an
      // incorrect password instead.
      auto l = load(path, pw);
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().Message(), "invalid wallet password length");
    } else {
      EXPECT_TRUE(load(path, pw)) << c.len;
    }
  }
  // Missing file: the password check still comes first.
  auto l = load((dir_ / "missing").string(), "short");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "invalid wallet password length");
}

TEST_F(WalletFile, WrongPasswordAndEveryChangedByte) {
  ASSERT_TRUE(save(path_));
  auto wrong = load(path_, "incorrect horse battery");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "incorrect password or corrupted wallet file");
  EXPECT_TRUE(wrong.error().Is(ErrWrongPassword));

  // With this wallet the file is 188 bytes: salt 8 to 23, nonce 24 to 35, ciphertext 36 to 171,
  // tag 172 to 187. A flipped bit in any of these parts ends in a failed tag check, which gives
  // the same error as a wrong password.
  const base::Bytes good = read(path_);
  // Salt, nonce, ciphertext and tag: the first and last byte of each.
  for (size_t at : {size_t{8}, size_t{23}, size_t{24}, size_t{35}, size_t{36}, good.size() - 17,
                    good.size() - 16, good.size() - 1}) {
    base::Bytes bad = good;
    bad[at] ^= 0x01;
    write(path_, bad);
    auto r = load(path_);
    ASSERT_FALSE(r) << at;
    EXPECT_EQ(r.error().Message(), "incorrect password or corrupted wallet file") << at;
  }
  // Offsets inside the magic, where flipping the low bit turns '2' into '3', for instance.
  // OpenFile compares the magic before it derives a key, so the error is about the format and not
  // the password.
  for (size_t at : {size_t{0}, size_t{6}, size_t{7}}) {
    base::Bytes bad = good;
    bad[at] ^= 0x01;
    write(path_, bad);
    auto r = load(path_);
    ASSERT_FALSE(r) << at;
    EXPECT_EQ(r.error().Message(), "unsupported wallet file format") << at;
  }
}

TEST_F(WalletFile, SizeBounds) {
  base::Bytes magic = base::ToBytes(std::string_view("EKVWLT2\0", 8));
  // n must be at least 8 to hold the magic; the size 0 case is therefore written without it.
  auto withMagic = [&](size_t n) {
    base::Bytes b(n, 0x5A);
    std::copy(magic.begin(), magic.end(), b.begin());
    return b;
  };
  struct Case {
    size_t size;
    const char* want;
  };
  // Sizes below 52 and above 8192 are turned away by the Lstat check before the file is read. At
  // 52 the ciphertext is empty and only a tag is left, so opening gets as far as decryption and
  // fails there.
  const Case cases[] = {
      {0, "invalid wallet file"},
      {51, "invalid wallet file"},
      {52, "incorrect password or corrupted wallet file"},  // reaches decryption
      {8192, "incorrect password or corrupted wallet file"},
      {8193, "invalid wallet file"},
  };
  for (const auto& c : cases) {
    write(path_, c.size >= 8 ? withMagic(c.size) : base::Bytes(c.size, 0));
    auto r = load(path_);
    ASSERT_FALSE(r) << c.size;
    EXPECT_EQ(r.error().Message(), c.want) << c.size;
  }
  // The largest file whose payload fits still opens.
  std::string big = R"({"version":2,"mnemonic":")" + std::string(kAbandon) + R"(","passphrase":"")";
  big += '}';
  // Room for plaintext is 8192 - 52 = 8140 bytes; the JSON takes 136, so 8004 spaces follow. This
  // relies on the decoder accepting trailing whitespace.
  big.append(8192 - 52 - big.size(), ' ');
  write(path_, sealed(big));
  ASSERT_EQ(read(path_).size(), 8192u);
  EXPECT_TRUE(load(path_));
}

TEST_F(WalletFile, PayloadRules) {
  const std::string phrase = kAbandon;
  // In order: an unknown field, another version, a second JSON value, then two payloads that parse
  // but hold texts FromMnemonic refuses.
  const std::pair<std::string, const char*> cases[] = {
      {R"({"version":2,"mnemonic":")" + phrase + R"(","passphrase":"","x":1})",
       "invalid wallet payload"},
      {R"({"version":1,"mnemonic":")" + phrase + R"("})", "invalid wallet payload"},
      {R"({"version":2,"mnemonic":")" + phrase + R"("} {"version":2})", "trailing wallet data"},
      {R"({"version":2,"mnemonic":"abandon"})", "expected a valid 12-word BIP-39 mnemonic"},
      {R"({"version":2,"mnemonic":")" + phrase + R"(","passphrase":")" + std::string(1025, 'p') +
           R"("})",
       "wallet input too long"},
  };
  for (const auto& [json, want] : cases) {
    // The seal is valid, so the error comes from the contents and not from decryption.
    write(path_, sealed(json));
    auto r = load(path_);
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error().Message(), want) << json;
  }
  // The passphrase field may be left out, and line ends after the object are not trailing data.
  write(path_, sealed(R"({"version":2,"mnemonic":")" + phrase + "\"}\n \r\n"));
  EXPECT_TRUE(load(path_));
}

TEST_F(WalletFile, NeverReplacesAnExistingWallet) {
  ASSERT_TRUE(save(path_));
  const base::Bytes first = read(path_);
  // Another phrase under the same password, so a replaced file would still open, but as the wrong
  // wallet.
  auto other = Wallet::FromMnemonic(
      "legal winner thank year wave sausage worth useful legal winner thank yellow", "");
  auto again = internal::SaveWithKdf(other.value(), path_, kPassword, kFast);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Message().starts_with("create wallet without overwriting: "))
      << again.error().Message();
  // The added text must not hide the cause: callers can still ask the wrapped error whether the
  // name was taken.
  EXPECT_TRUE(again.error().IsExist());
  // Salt and nonce are random for each save, so equal bytes prove that the file was not rewritten,
  // even with the same content.
  EXPECT_EQ(read(path_), first);
  EXPECT_EQ(entries(), std::vector<std::string>{"wallet.enc"});

  // Any existing entry blocks the name, also a dangling link.
  const std::string link = (dir_ / "dangling").string();
  ASSERT_EQ(::symlink((dir_ / "nowhere").c_str(), link.c_str()), 0);
  EXPECT_FALSE(save(link));
  // Writing through the link would have created its target.
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST_F(WalletFile, EntryMustBeARegularFileInItsFolder) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directory(elsewhere);
  // A file that would open by its real path, so the refusal below is due to the link and not to
  // the contents.
  ASSERT_TRUE(save((elsewhere / "wallet.enc").string()));
  ASSERT_EQ(::symlink((elsewhere / "wallet.enc").c_str(), path_.c_str()), 0);
  auto linked = load(path_);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(), "invalid wallet file");

  auto folder = load(elsewhere.string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "invalid wallet file");

  // Opening a FIFO for reading can block until a writer appears, so its type has to be checked
  // before the open.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  auto fifo = load((dir_ / "fifo").string());
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message(), "invalid wallet file");

  auto missing = load((dir_ / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist()) << missing.error().Message();

  // A link in place of the folder part is followed; the file itself is not.
  const fs::path dir_link = dir_ / "dirlink";
  fs::create_directory_symlink(elsewhere, dir_link);
  EXPECT_TRUE(load((dir_link / "wallet.enc").string()));
}

TEST_F(WalletFile, InvalidFilenames) {
  // "/" keeps its only slash, which leaves an empty name after it; the others end in "." or a
  // single backslash, which splitWalletPath refuses as names.
  const std::string paths[] = {"", ".", "\\", (dir_ / ".").string(), "/", (dir_ / "\\").string()};
  for (const std::string& path : paths) {
    auto s = save(path);
    ASSERT_FALSE(s) << path;
    EXPECT_EQ(s.error().Message(), "invalid wallet filename") << path;
    auto l = load(path);
    ASSERT_FALSE(l) << path;
    EXPECT_EQ(l.error().Message(), "invalid wallet filename") << path;
  }
  // Save does not create folders: the error from looking up the folder is passed on as it is.
  auto no_folder = save((dir_ / "absent" / "wallet.enc").string());
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().IsNotExist());
}

// The one run at the real cost: what Save writes, Load reads back, and a file
// sealed at the cheap cost does not open.
TEST_F(WalletFile, RealKdfParameters) {
  ASSERT_TRUE(wallet().Save(path_, kPassword));
  auto w = Load(path_, kPassword);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(w->Mnemonic(), kAbandon);
  const std::string cheap = (dir_ / "cheap").string();
  // Same phrase and password as above, so only the key cost differs.
  ASSERT_TRUE(save(cheap));
  auto r = Load(cheap, kPassword);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "incorrect password or corrupted wallet file");
}

}  // namespace
}  // namespace ekv::wallet
