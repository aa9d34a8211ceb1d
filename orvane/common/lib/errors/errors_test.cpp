/*
 * Pins down the behaviour of error records: their printed forms, the shortening of function names,
 * comparison by root reason, search by kind, chaining, and propagation through TRY. Several tests
 * rely on handles sharing one record, so a change made through one handle is checked through
 * another. The small functions near the end give TRY a failure to carry through several levels and
 * result types.
 */
#include "orvane/common/lib/errors/errors.h"

#include <gtest/gtest.h>

namespace orvane::common::lib::errors {
namespace {

using format::Sprintf;

const ErrorFactory ErrDuplicateTag = ErrorMessage("duplicate tag");

TEST(ErrorsForms, FreshSentinelPrintsReasonAndTwoBlanks) {
  const Error e = ErrDuplicateTag();
  // With an empty log only the reason and the two default trailing blanks remain.
  EXPECT_EQ(Sprintf("%+v", e), "duplicate tag  ");
  EXPECT_EQ(Sprintf("%v|%s|%q|%d|", e, e, e, e), "duplicate tag|duplicate tag|\"duplicate tag\"||");
  EXPECT_TRUE(e->CallLog.empty());
}

TEST(ErrorsForms, DetailedFormWithContext) {
  // The expected line number is taken from the line right after this one, so nothing, not even a
  // comment, may be put between the two.
  Error e("R");
  const int line = __LINE__ - 1;
  Error same = Errorsf(e, "M %d", 5);
  EXPECT_EQ(same.Info(), e.Info());
  ASSERT_EQ(e->CallLog.size(), 2u);
  EXPECT_EQ(e->CallLog[0].At, "errors_test.cpp:" + std::to_string(line));
  EXPECT_EQ(e->CallLog[0].Function, "orvane/common/lib/errors.ErrorsForms_DetailedFormWithContext_Test.TestBody");
  const std::string site = " (at func=" + e->CallLog[0].Function + " file=" + e->CallLog[0].At + ")";
  // Two blanks stand before the first "<": one opens the message list and one belongs to the " < "
  // of its first entry.
  EXPECT_EQ(Sprintf("%+v", e), "R" + site + "  < R < M 5  ");
  EXPECT_EQ(Sprintf("%3.0v", e), "R");  // no plus flag: the reason only
  // Width 3 gives the leading blanks and precision 0 removes the trailing ones.
  EXPECT_EQ(Sprintf("%+3.0v", e), "   R" + site + "  < R < M 5");
  EXPECT_EQ(e.Text(), "R");
}

// The cases cover blanks inside a template return type, a trailing const, a name without a path, a
// lambda, and an unnamed namespace with a template note.
TEST(ErrorsForms, QualifiedFunctionNames) {
  EXPECT_EQ(QualifiedFunction("std::expected<int, x::Error> orvane::common::lib::tlv::Decode(std::span<const unsigned char>)"),
            "orvane/common/lib/tlv.Decode");
  EXPECT_EQ(QualifiedFunction("void orvane::a::b::AppletImpl::GetInfo() const"), "orvane/a/b.AppletImpl.GetInfo");
  EXPECT_EQ(QualifiedFunction("int main()"), "main");
  EXPECT_EQ(QualifiedFunction("orvane::x::F()::<lambda(int)>"), "orvane/x.F.func");
  EXPECT_EQ(QualifiedFunction("void orvane::x::{anonymous}::helper(int) [with T = int]"), "orvane/x.helper");
}

TEST(ErrorsIs, ThroughWrappingAndAbsence) {
  Error a = ErrDuplicateTag();
  // The result can be dropped because the context goes into the record that a already refers to.
  Errorsf(a, "one");
  Errorsf(a, "two");
  EXPECT_TRUE(Is(a, ErrDuplicateTag()));
  EXPECT_TRUE(Is(a, ErrDuplicateTag));
  EXPECT_TRUE(Is(Errorf("duplicate tag"), ErrDuplicateTag));  // equal root text
  EXPECT_FALSE(Is(a, Error("other")));
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_FALSE(Is(Error(), a));
  EXPECT_FALSE(Is(a, Error()));
}

TEST(ErrorsErrorsf, AbsentAndForeign) {
  Error e = Errorsf(Error(), "made %v", 1);
  EXPECT_EQ(e.Text(), "made 1");
  ASSERT_EQ(e->CallLog.size(), 1u);
  EXPECT_EQ(e->CallLog[0].Message, "made 1");
  CausePtr foreign = NewCause("io failure");
  Error w = Errorsf(foreign, "reading %s", "x");
  EXPECT_EQ(w->Reason, foreign);
  EXPECT_EQ(w->CallLog[0].Message, "reading x");
}

// Unwrap isn't overridden, so a search by kind ends at this cause.
struct CodeCause : Cause {
  explicit CodeCause(int c) : code(c) {}
  std::string Text() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(ErrorsAs, FindsKindInWrapChain) {
  Error e = Errorsf(CausePtr(std::make_shared<CodeCause>(7)), "ctx");
  std::shared_ptr<const CodeCause> c;
  ASSERT_TRUE(As(e, c));
  EXPECT_EQ(c->code, 7);
  // A failed search leaves c as it was, still holding the cause found before.
  EXPECT_FALSE(As(Error("plain"), c));
}

TEST(ErrorsMerge, ChainsRecordsAndForeignErrors) {
  EXPECT_TRUE(Merge({}).IsNil());
  Error a("A");
  CausePtr b = NewCause("B");
  // Merge returns the first record itself, so the new link is visible through a.
  Error m = Merge({a, b});
  EXPECT_EQ(m.Info(), a.Info());
  ASSERT_NE(a->Next, nullptr);
  EXPECT_EQ(a->Next->Reason, b);
  ASSERT_EQ(a->Next->CallLog.size(), 1u);
  EXPECT_EQ(a->Next->CallLog[0].Message, "B");
}

TEST(ErrorsHelpers, LimitAndIsNil) {
  std::vector<std::uint8_t> v(20, 1);
  // A longer value is cut to 8 bytes; a shorter one keeps its own size.
  EXPECT_EQ(Limit(v).size(), 8u);
  EXPECT_EQ(Limit(std::span(v).first(3)).size(), 3u);
  int* p = nullptr;
  EXPECT_TRUE(IsNil(p));
  EXPECT_TRUE(IsNil(Error()));
  // An empty container is still a present value.
  EXPECT_FALSE(IsNil(std::vector<int>{}));
}

Result<int> Half(int v) {
  if (v % 2) return Errorf("odd value %d", v);
  return v / 2;
}
// For 6 the first step gives 3 and the second fails: the reason stays "odd value 3" and the log
// gains "halving 3 again". For 8 the steps give 4 and then 2.
Result<int> Quarter(int v) {
  int h = TRY(Half(v));
  return TRY(Half(h), "halving %d again", h);
}
Result<bool> Flag(bool fail) {
  if (fail) return ErrDuplicateTag();
  return false;
}
Result<void> Check(int v) {
  // The halved value is dropped; only a failure matters, and it passes from a Result<int> into a
  // Result<void>.
  TRY(Half(v), "checking");
  return {};
}

TEST(ErrorsResult, TryPropagatesWithContext) {
  EXPECT_EQ(*Quarter(8), 2);
  auto r = Quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "odd value 3");
  ASSERT_EQ(r.error()->CallLog.size(), 2u);
  EXPECT_EQ(r.error()->CallLog[1].Message, "halving 3 again");
  // An error never converts into a true boolean value.
  auto f = Flag(true);
  EXPECT_FALSE(f.has_value());
  EXPECT_TRUE(Flag(false).has_value());
  EXPECT_TRUE(Check(4).has_value());
  EXPECT_EQ(Check(3).error()->CallLog.back().Message, "checking");
}

}  // namespace
}  // namespace orvane::common::lib::errors
