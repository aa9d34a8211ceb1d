/*
 * Exercises array comparison, the answer declaration of an APDU, the choice of memory budget and
 * the two kinds of raised failure. The budgets are process-wide, so the test that measures them
 * first sets both to known sizes. Outcome turns what a callback throws into a short text that the
 * raise tests compare.
 */
#include "orvane/fiscal-drive-emulator/javacard/framework/framework.h"

#include <gtest/gtest.h>

#include <functional>

#include "orvane/fiscal-drive-emulator/mem/mem.h"

namespace orvane::fiscal_drive_emulator::javacard::framework {
namespace {

TEST(FrameworkArrayCompare, UnsignedOrderAndBounds) {
  const Bytes a{0x00, 0x80, 0x01};
  const Bytes b{0x00, 0x7F, 0x02};
  EXPECT_EQ(ArrayCompare(a, 0, b, 0, 3), 1);  // 0x80 above 0x7F
  EXPECT_EQ(ArrayCompare(b, 0, a, 0, 3), -1);
  EXPECT_EQ(ArrayCompare(a, 0, a, 0, 3), 0);
  // Compares 0x01 with 0x7F only, since the two offsets differ.
  EXPECT_EQ(ArrayCompare(a, 2, b, 1, 1), -1);
  // Offset 3 is the end of a 3-byte array, which is still valid for a length of 0.
  EXPECT_EQ(ArrayCompare(a, 3, b, 3, 0), 0);
  // In turn: src too short (1 + 3 > 3), dest too short, a negative offset, a negative length.
  for (auto [so, dof, n] : {std::tuple{1, 0, 3}, {0, 1, 3}, {-1, 0, 1}, {0, 0, -1}}) {
    EXPECT_THROW(ArrayCompare(a, so, b, dof, n), lang::Failure) << so << " " << dof << " " << n;
  }
  try {
    ArrayCompare(a, 2, b, 0, 2);
  } catch (const lang::Failure& e) {
    EXPECT_EQ(e.Text(), "Index out of bounds");
  }
}

TEST(FrameworkApdu, SecondDeclarationIsTheAnswer) {
  ApduImpl apdu(Bytes(1024));
  EXPECT_FALSE(apdu.HasOutput);
  EXPECT_EQ(apdu.OutOff, -1);
  EXPECT_EQ(apdu.OutLen, -1);
  APDU& a = apdu;
  a.SetOutgoingAndSend(0, 10);
  a.SetOutgoingAndSend(3, 96);
  EXPECT_TRUE(apdu.HasOutput);
  EXPECT_EQ(apdu.OutOff, 3);
  EXPECT_EQ(apdu.OutLen, 96);
  // The same address means that bytes written through GetBuffer land in the APDU's own Buffer.
  EXPECT_EQ(&a.GetBuffer(), &apdu.Buffer);
}

TEST(FrameworkTransient, EventChoosesTheBudget) {
  mem::Reset(1000, 500);
  EXPECT_EQ(MakeTransientByteArray(256, 2).size(), 256u);
  EXPECT_EQ(mem::RAM().AvailableMemory(), 244);
  EXPECT_EQ(mem::NVM().Size(), 1000);
  EXPECT_EQ(MakeTransientByteArray(100, 0).size(), 100u);
  EXPECT_EQ(mem::NVM().Size(), 900);
  // After 500 - 256 = 244, a request for 245 is one byte too many, and the refusal charges
  // nothing.
  EXPECT_THROW(MakeTransientByteArray(245, 1), lang::Failure);
  EXPECT_EQ(mem::RAM().AvailableMemory(), 244);
}

}  // namespace
}  // namespace orvane::fiscal_drive_emulator::javacard::framework

namespace orvane::fiscal_drive_emulator::javacard::framework {
namespace {

// The card boundary tells a raised status word from a raised text failure.
std::string Outcome(const std::function<void()>& f) {
  // ISOException must be caught first: it is a std::exception too, so the general handler would
  // otherwise report it as text.
  try {
    f();
  } catch (const ISOException& e) {
    return common::lib::format::Sprintf("sw %04X", std::uint16_t(e.GetReason()));
  } catch (const std::exception& e) {
    return std::string("text ") + e.what();
  }
  return "ok";
}

TEST(FrameworkRaise, StatusWordsAndTextsStayDistinct) {
  EXPECT_EQ(Outcome([] { ISOException::throwIt(0x9090); }), "sw 9090");
  // A raised 6F00 stays a status word, although text failures are answered with the same two
  // bytes.
  EXPECT_EQ(Outcome([] { ISOException::throwIt(0x6F00); }), "sw 6F00");
  EXPECT_EQ(Outcome([] { lang::Raise("Index out of bounds"); }), "text Index out of bounds");
  EXPECT_EQ(Outcome([] {}), "ok");
}

TEST(FrameworkRaise, RaiseSiteStackIsKept) {
  try {
    ISOException::throwIt(0x6A86);
  } catch (const ISOException& e) {
    EXPECT_NE(e.Stack().String().find("#1 "), std::string::npos) << e.Stack().String();
  }
  try {
    lang::Raise("x");
  } catch (const lang::Failure& e) {
    EXPECT_NE(e.Stack().String().find("#1 "), std::string::npos);
  }
}

}  // namespace
}  // namespace orvane::fiscal_drive_emulator::javacard::framework
