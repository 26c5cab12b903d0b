/*
 * Pins down that an Error carries an identity or an error code beside its text, and that wrapping,
 * adding detail and joining keep it recognisable. The comparisons set errors that read alike
 * against each other, so a match on text alone would fail them. OpenMissing and Chain supply a
 * two-layer failure that the wrapping and EKV_TRY tests share. The closing tests check a
 * hand-moved clock and a cancel token by their state before and after one step.
 */
#include "platform/base/error.hpp"

#include <gtest/gtest.h>

#include "platform/base/cancel.hpp"
#include "platform/base/clock.hpp"

namespace ekv::base {
namespace {

inline const Sentinel kSample{"vault integrity check failed"};

// Builds the error straight from ENOENT without touching the file system, so the result does not
// depend on the machine's files.
Status OpenMissing() { return FailErrno("open /nowhere", ENOENT); }

Result<int> Chain(bool fail) {
  if (fail) {
    auto r = OpenMissing();
    if (!r) return Fail(Error::Wrap("replace state", r.error()));
  }
  return 7;
}

TEST(Error, WrapPrefixesAndKeepsCause) {
  auto r = Chain(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "replace state: open /nowhere: No such file or directory");
  EXPECT_TRUE(r.error().IsNotExist());
  EXPECT_FALSE(r.error().IsExist());
  EXPECT_EQ(r.error().Code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(*Chain(false), 7);
}

TEST(Error, SentinelsCompareByIdentityNotText) {
  // Same text as kSample but a separate object, so only a check of identity can tell the two
  // apart.
  Sentinel lookalike{"vault integrity check failed"};
  Error detailed = kSample.With("slot 3 record");
  EXPECT_EQ(detailed.Message(), "vault integrity check failed: slot 3 record");
  EXPECT_TRUE(detailed.Is(kSample));
  EXPECT_FALSE(detailed.Is(lookalike));
  EXPECT_FALSE(Error("vault integrity check failed").Is(kSample));
  EXPECT_TRUE(Error::Wrap("read shard", detailed).Is(kSample));
}

TEST(Error, EqualityAgreesWithIdentity) {
  Sentinel lookalike{"EOF"};
  struct Case {
    const char* name;
    Error a, b;
    bool equal;
  };
  const Case cases[] = {
      {"same identity", ErrEOF(), ErrEOF(), true},
      {"same identity, same detail", ErrShortWrite.With("4 of 9"), ErrShortWrite.With("4 of 9"),
       true},
      {"lookalike identity", ErrEOF(), lookalike(), false},
      {"identity against bare text", ErrEOF(), Error("EOF"), false},
      {"wrapped lookalikes", Error::Wrap("read", ErrEOF()), Error::Wrap("read", lookalike()),
       false},
      {"same code", Error::FromErrno(ENOENT, "open"), Error::FromErrno(ENOENT, "open"), true},
      {"code against bare text", Error::FromErrno(ENOENT),
       Error(Error::FromErrno(ENOENT).Message()), false},
      {"join against its text", Error::Join(ErrEOF(), kSample()),
       Error(std::string("EOF\n") + std::string(kSample.Text())), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides of each row read alike, so a false from == below has to come from something other
    // than the text.
    EXPECT_EQ(c.a.Message(), c.b.Message());
    EXPECT_EQ(c.a == c.b, c.equal);
  }
}

TEST(Error, JoinKeepsBothRecognisable) {
  Error joined = Error::Join(kSample(), Error::FromErrno(EEXIST, "link"));
  EXPECT_EQ(joined.Message(), "vault integrity check failed\nlink: File exists");
  EXPECT_TRUE(joined.Is(kSample));
  EXPECT_TRUE(joined.IsExist());
}

TEST(Error, TryMacrosPropagate) {
  auto outer = [](bool fail) -> Result<int> {
    int v = EKV_TRY(Chain(fail));
    // Reached only on success, giving 7 + 1 = 8; on failure EKV_TRY returns Chain's error from the
    // lambda, still recognisable as ENOENT.
    return v + 1;
  };
  EXPECT_EQ(*outer(false), 8);
  EXPECT_TRUE(outer(true).error().IsNotExist());
  EXPECT_EQ(Sprintf("transaction %d: %s", 4, "bad"), "transaction 4: bad");
}

TEST(Clock, FakeClockMovesOnlyWhenTold) {
  FakeClock clock = FakeClock::AtUnix(1'700'000'000);
  EXPECT_EQ(clock.UnixSeconds(), 1'700'000'000);
  // 1500 ms brings the clock to 1'700'000'001.5, and UnixSeconds drops the half second.
  clock.Advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.UnixSeconds(), 1'700'000'001);
}

TEST(Cancel, TokenSeesCancellation) {
  CancelSource src;
  CancelToken tok = src.Token();
  EXPECT_TRUE(tok.Check());
  src.Cancel();
  EXPECT_TRUE(tok.Cancelled());
  EXPECT_TRUE(tok.Check().error().Is(ErrCanceled));
  EXPECT_FALSE(CancelToken{}.Cancelled());
}

}  // namespace
}  // namespace ekv::base
