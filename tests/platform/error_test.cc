/*
 * Error is either empty, meaning success, or a message with an optional Cause. Is follows the
 * Cause chain comparing errors by identity, never by message text. Result holds either a value or
 * an Error.
 */
#include "pkg/platform/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pkg/platform/context.h"

namespace platform {
namespace {

TEST(Error, SentinelsAreComparedByIdentityThroughWrapping) {
  const Error sentinel = NewError("turn incomplete");
  const Error lookalike = NewError("turn incomplete");
  const Error once = WrapPrefix("stage: ", sentinel);
  // twice wraps once, which wraps sentinel, so the chain is two links deep.
  const Error twice = WrapError("outer failed (" + once.Message() + ")", once);

  EXPECT_EQ(once.Message(), "stage: turn incomplete");
  EXPECT_EQ(twice.Message(), "outer failed (stage: turn incomplete)");
  EXPECT_EQ(twice.Cause(), once);
  EXPECT_EQ(once.Cause(), sentinel);
  EXPECT_TRUE(sentinel.Cause().ok());

  EXPECT_TRUE(Is(sentinel, sentinel));
  EXPECT_TRUE(Is(twice, sentinel));
  EXPECT_TRUE(Is(twice, once));
  EXPECT_FALSE(Is(once, twice));      // a cause is not its wrapper
  // NewError with the same text makes a distinct error, so Is must compare identity and not
  // Message.
  EXPECT_FALSE(Is(lookalike, sentinel));  // same text, different error
  EXPECT_FALSE(Is(twice, lookalike));
  EXPECT_FALSE(Is(Error(), sentinel));
  EXPECT_FALSE(Is(sentinel, Error()));
  // Two empty Errors match each other, but an empty error never matches a real one in either
  // direction.
  EXPECT_TRUE(Is(Error(), Error()));

  EXPECT_TRUE(Is(WrapPrefix("read: ", ErrCanceled), ErrCanceled));
  EXPECT_FALSE(Is(WrapPrefix("read: ", ErrCanceled), ErrDeadlineExceeded));
  EXPECT_EQ(ErrCanceled.Message(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded.Message(), "context deadline exceeded");
}

TEST(Error, EmptyMeansNoError) {
  Error none;
  EXPECT_TRUE(none.ok());
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Message(), "");
  EXPECT_TRUE(NewError("x"));
}

TEST(Result, HoldsValueOrError) {
  Result<std::string> good(std::string("value"));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "value");
  EXPECT_EQ(good->size(), 5u);
  EXPECT_TRUE(good.error().ok());

  const Error err = NewError("boom");
  Result<std::string> bad(err);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), err);
  // value_or returns the fallback only because bad holds an error.
  EXPECT_EQ(bad.value_or("fallback"), "fallback");

  // Move-only values move out.
  Result<std::unique_ptr<int>> owned(std::make_unique<int>(7));
  // value on an rvalue Result moves the unique_ptr out, which a move-only type needs.
  std::unique_ptr<int> p = std::move(owned).value();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, 7);
}

}  // namespace
}  // namespace platform
