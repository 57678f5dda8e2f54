/*
 * Tests that error identity survives wrapping and joining, along with Errorf formatting,
 * errno-based kinds, and Result with TRY.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/result.h"

namespace base {
namespace {

const Error ErrFixed = Error::Sentinel("fixed value");
const Error ErrOther = Error::Sentinel("fixed value");  // same text, other identity

TEST(Error, IdentitySurvivesWrapsAndJoins) {
  // Errorf keeps the inner error as a cause, which is how Is finds ErrFixed two levels down.
  Error wrapped = Errorf("outer: {}", Errorf("inner: {}", ErrFixed));
  EXPECT_EQ(wrapped.message(), "outer: inner: fixed value");
  EXPECT_TRUE(Is(wrapped, ErrFixed));
  EXPECT_FALSE(Is(wrapped, ErrOther));  // identity, never text

  // Join skips the empty Error and separates the remaining messages with a newline.
  Error joined = Join({Error::New("a"), Error{}, wrapped});
  EXPECT_EQ(joined.message(), "a\nouter: inner: fixed value");
  EXPECT_TRUE(Is(joined, ErrFixed));
  EXPECT_TRUE(Is(Errorf("x: {}", joined), ErrFixed));

  // Matching text is not enough: a fresh error with the sentinel's message is a different error.
  EXPECT_FALSE(Is(Error::New("fixed value"), ErrFixed));
  EXPECT_FALSE(Is(Error{}, ErrFixed));
}

TEST(Error, JoinOfNothingIsSuccessAndOfOneIsThatOne) {
  EXPECT_FALSE(Join({}));
  EXPECT_FALSE(Join({Error{}, Error{}}));
  Error one = Join({Error{}, ErrFixed});
  // With one non-empty input, Join returns that error itself, so it equals the sentinel.
  EXPECT_TRUE(one == ErrFixed);
}

TEST(Error, FormatsWithoutWrappingNonErrors) {
  Error e = Errorf("track {}: {} ({})", "me", ErrFixed, 3);
  EXPECT_EQ(e.message(), "track me: fixed value (3)");
  // Only the Error argument becomes a cause; the string and the int are only formatted.
  ASSERT_EQ(e.causes().size(), 1u);
  EXPECT_EQ(fmt::format("{}", Error{}), "<nil>");
}

TEST(Error, SystemErrorsCarryTheirKind) {
  Error e = PathError("open", "/x/y", ENOENT);
  EXPECT_EQ(e.message(), "open /x/y: no such file or directory");
  EXPECT_TRUE(Is(e, ErrNotExist));
  EXPECT_TRUE(Is(SysError("mkdir", EEXIST), ErrExist));
  EXPECT_TRUE(Is(PathError("open", "/", EACCES), ErrPermission));
  EXPECT_FALSE(Is(PathError("open", "/", EIO), ErrNotExist));
}

Result<int> Half(int v) {
  // The Error converts implicitly into a failed Result<int>, and v / 2 converts into a successful
  // one.
  if (v % 2) return Errorf("нечётное {}", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  int h = TRY(Half(v));
  // For Quarter(6), Half(6) gives 3, then Half(3) fails and TRY returns "нечётное 3" from Quarter.
  return TRY(Half(h));
}

Error CheckBoth(int v) {
  // In a function returning Error, TRY discards the value and passes any error through.
  TRY(Quarter(v));
  return {};
}

TEST(Result, TryPropagatesTheFirstError) {
  EXPECT_EQ(*Quarter(8), 2);
  auto r = Quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "нечётное 3");
  EXPECT_FALSE(CheckBoth(4));
  EXPECT_EQ(CheckBoth(5).message(), "нечётное 5");
}

#ifndef NDEBUG
TEST(ResultDeathTest, ReadingAFailedValueStopsADebugBuild) {
  auto failed = Half(3);
  // The assert in checked fires before the empty optional is read, so this test runs only without
  // NDEBUG.
  EXPECT_DEATH((void)*failed, "failed Result");
  EXPECT_DEATH((void)failed.value(), "failed Result");
}
#endif

}  // namespace
}  // namespace base
