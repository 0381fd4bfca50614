/*
 * Checks that error values keep their text, kind, payload and node identity while they are
 * wrapped, joined, carried in a Result and formatted. The tests build small chains in place, many
 * of them on the Cancelled or DeadlineExceeded sentinel, then compare exact texts and what Is and
 * As find below the top node.
 */
#include "utils/error.h"

#include <vector>

#include <gtest/gtest.h>

namespace orvanta {
namespace {

struct StatusPayload {
  int status;
};

TEST(ErrorTest, EmptyIsSuccessAndWrapPassesSuccessThrough) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.Ok());
  EXPECT_EQ(ok.Text(), "");
  EXPECT_FALSE(Wrap(ok, "x"));
  EXPECT_FALSE(WrapText(ok, "x"));
  EXPECT_FALSE(Is(ok, ErrorKind::Cancelled));
}

TEST(ErrorTest, TwiceWrappedCancellationKeepsKindAndText) {
  // The two outer nodes have kind None, so Is must follow Cause twice to reach the sentinel.
  Error err = Wrap(Wrap(Cancelled(), "b"), "a");
  EXPECT_EQ(err.Text(), "a: b: context canceled");
  EXPECT_TRUE(Is(err, ErrorKind::Cancelled));
  EXPECT_TRUE(Is(err, Cancelled()));
  EXPECT_FALSE(Is(err, ErrorKind::DeadlineExceeded));
  EXPECT_FALSE(Is(err, DeadlineExceeded()));
}

TEST(ErrorTest, TextOnlyWrapDropsCause) {
  // WrapText makes one new node of kind None, so nothing but the text survives.
  Error err = WrapText(Cancelled(), "a");
  EXPECT_EQ(err.Text(), "a: context canceled");
  EXPECT_FALSE(Is(err, ErrorKind::Cancelled));
  EXPECT_FALSE(err.Cause());
}

TEST(ErrorTest, PayloadFoundThroughWraps) {
  Error base = Error::WithPayload("unexpected status 409", ErrorKind::RestStatus, StatusPayload{409});
  // WrapAs replaces the text built so far, so "unexpected status 409" is gone from the result, yet
  // the node with the payload is still there, three causes below the top.
  Error err = Wrap(WrapAs(Wrap(base, "c"), "b (c) failed"), "a");
  EXPECT_EQ(err.Text(), "a: b (c) failed");
  const StatusPayload* p = As<StatusPayload>(err);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->status, 409);
  EXPECT_TRUE(Is(err, ErrorKind::RestStatus));
  // Payload compares the stored type exactly; the struct is not offered as its int member.
  EXPECT_EQ(As<int>(err), nullptr);
}

TEST(ErrorTest, JoinKeepsEveryFailureOnALineOfItsOwn) {
  EXPECT_FALSE(JoinErrors({}));
  EXPECT_FALSE(JoinErrors({Error(), Error()}));

  Error only = Wrap(Cancelled(), "a");
  // A single failure among empty errors comes back as the same node, with no join around it.
  EXPECT_TRUE(JoinErrors({Error(), only, Error()}).SameAs(only));

  Error status = Error::WithPayload("unexpected status 500", ErrorKind::RestStatus, StatusPayload{500});
  Error joined = JoinErrors({Error("first"), Error(), Wrap(status, "second")});
  EXPECT_EQ(joined.Text(), "first\nsecond: unexpected status 500");
  ASSERT_EQ(joined.Joined().size(), 2u);
  // The failures hang off Joined, so a walk along Cause alone would miss the 500.
  EXPECT_FALSE(joined.Cause());
  EXPECT_TRUE(Is(joined, ErrorKind::RestStatus));
  EXPECT_FALSE(Is(joined, ErrorKind::Cancelled));
  ASSERT_NE(As<StatusPayload>(joined), nullptr);
  EXPECT_EQ(As<StatusPayload>(joined)->status, 500);

  // Found below a wrap of the join and in a join of joins.
  Error nested = Wrap(JoinErrors({Error("x"), JoinErrors({Error("y"), Cancelled()})}), "outer");
  // The prefix goes once before the whole joined text, so the second and third lines carry none.
  EXPECT_EQ(nested.Text(), "outer: x\ny\ncontext canceled");
  EXPECT_TRUE(Is(nested, ErrorKind::Cancelled));
  EXPECT_TRUE(Is(nested, Cancelled()));
  EXPECT_FALSE(Is(nested, DeadlineExceeded()));

  std::vector<Error> list{Error("p"), Error("q")};
  EXPECT_EQ(JoinErrors(list).Text(), "p\nq");
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto parse = [](bool good) -> Result<int> {
    // Errorf returns an Error, which the implicit constructor of Result turns into the failed
    // state.
    if (!good) return Errorf("bad value {}", 7);
    return 42;
  };
  auto good = parse(true);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 42);
  auto bad = parse(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "bad value 7");
  Result<int> failed = Fail(Cancelled());
  EXPECT_TRUE(Is(failed.error(), ErrorKind::Cancelled));
}

TEST(ErrorTest, PanicErrorAndExceptionText) {
  Error err = PanicError("boom");
  EXPECT_EQ(err.Text(), "panic: boom");
  EXPECT_TRUE(Is(err, ErrorKind::Panic));
  std::string text;
  try {
    throw std::runtime_error("from runtime_error");
  } catch (...) {
    text = CurrentExceptionText();
  }
  EXPECT_EQ(text, "from runtime_error");
  try {
    // An int matches none of the typed handlers, so the fallback text is expected.
    throw 17;
  } catch (...) {
    text = CurrentExceptionText();
  }
  EXPECT_EQ(text, "unknown exception");
}

TEST(ErrorTest, FormatsWithFmt) {
  EXPECT_EQ(fmt::format("{}", Wrap(DeadlineExceeded(), "x")), "x: context deadline exceeded");
  // Formatting gives success a visible text, whereas Text() gives an empty string.
  EXPECT_EQ(fmt::format("{}", Error()), "<nil>");
}

}  // namespace
}  // namespace orvanta
