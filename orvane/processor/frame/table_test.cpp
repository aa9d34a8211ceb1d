/*
 * Checks the constant service and subject tables, then two stack-trace helpers. The table test
 * rebuilds the rows it expects from the service name alone and compares them position by position,
 * so a change in content or in subscription order fails. The path rewrite is compared with a
 * regular expression on fixed and on random texts, and the captured stack is searched for this
 * file's own function names.
 */
#include "orvane/processor/frame/table.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <set>
#include <string>

#include "orvane/processor/frame/stack.h"

namespace orvane::processor::frame {
namespace {

// The subjects, callbacks, labels and entry points of the service tables, derived here from
// their naming rules rather than copied from the table.
struct Expected {
  // Owned strings, because the expected texts are concatenated at run time. The order here is the
  // order of the brace lists below.
  std::string subject, callback, method, entry;
};
// Row order counts: the caller compares index by index with SubjectsOf.
std::vector<Expected> ExpectedRows(Service s) {
  const std::string name(Name(s));
  std::vector<Expected> out;
  if (name.starts_with("full-receipt") && name != "full-receipt20") {
    // "full-receipt" has 12 characters, so "full-receipt10" leaves "10".
    const std::string n = name.substr(12);
    // Only the subject uses v; the method label keeps n. Service 4 thus gives
    // "receipt.encrypted.full.1" with label "process-full-receipt4".
    const std::string v = n == "4" ? "1" : n;
    out.push_back({"receipt.encrypted.full." + v, "processFullReceiptMsg", "process-full-receipt" + n, "HandleFullReceipt"});
    for (const std::string kind : {"advance", "credit", "lost"}) {
      std::string cap = kind;
      // ASCII upper-casing of the first letter: "advance" becomes "Advance", which gives
      // "processAdvanceReceiptMsg" and "HandleAdvanceReceipt".
      cap[0] = static_cast<char>(cap[0] - 'a' + 'A');
      out.push_back({"receipt.plain." + kind + "." + v, "process" + cap + "ReceiptMsg", "process-" + kind + "-receipt" + n,
                     "Handle" + cap + "Receipt"});
    }
  } else if (name == "full-receipt20") {
    // Version 20 has three encrypted subjects and neither a "full" nor a "lost" one, hence its own
    // branch.
    for (const std::string kind : {"purchase", "advance", "credit"}) {
      std::string cap = kind;
      cap[0] = static_cast<char>(cap[0] - 'a' + 'A');
      out.push_back({"receipt.encrypted." + kind + ".20", "process" + cap + "ReceiptMsg", "process-" + kind + "-receipt20",
                     "Handle" + cap + "Receipt"});
    }
  } else if (name.starts_with("short-receipt")) {
    // "short-receipt" has 13 characters; the rest is the version digit.
    const std::string n = name.substr(13);
    out.push_back({"receipt.encrypted.short." + n, "processShortReceiptMsg", "process-short-receipt" + n, "HandleReceipt"});
  } else {
    const std::string n = name.substr(7);
    out.push_back({"zreport.encrypted." + n, "processZReportMsg", "process-zreport" + n, "HandleZReport"});
  }
  return out;
}

TEST(ProcessorFrameTable, RowsFollowTheNamingRules) {
  const std::vector<std::string> names = {"full-receipt4",  "full-receipt5",  "full-receipt6",  "full-receipt7",
                                          "full-receipt8",  "full-receipt9",  "full-receipt10", "full-receipt20",
                                          "short-receipt0", "short-receipt1", "short-receipt2", "zreport0",
                                          "zreport1",       "zreport2"};
  // Fatal on purpose: the loop below indexes Services() by the positions of names.
  ASSERT_EQ(Services().size(), names.size());
  // Collects each subject once, so a subject listed under two services makes this set smaller than
  // total.
  std::set<std::string> subjects;
  std::size_t total = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const ServiceRow& svc = Services()[i];
    EXPECT_EQ(svc.Name, names[i]);
    // Compares addresses: ServiceOf must return the row inside the Services() storage, not an
    // equal copy.
    EXPECT_EQ(&ServiceOf(svc.Service), &svc);
    const bool legacy = svc.Name == "short-receipt0" || svc.Name == "zreport0";
    EXPECT_EQ(svc.Records, legacy ? Records::Legacy : Records::File) << svc.Name;
    EXPECT_EQ(svc.Constructor, svc.Name.starts_with("zreport") ? Constructor::ProcessZReportHandler
                                                               : Constructor::ProcessReceiptHandler)
        << svc.Name;
    EXPECT_EQ(svc.AlwaysPing, svc.Name == "full-receipt9") << svc.Name;
    const auto want = ExpectedRows(svc.Service);
    const auto rows = SubjectsOf(svc.Service);
    // Fatal as well, since want[j] is read for each row.
    ASSERT_EQ(rows.size(), want.size()) << svc.Name;
    for (std::size_t j = 0; j < rows.size(); ++j) {
      EXPECT_EQ(rows[j].Service, svc.Service);
      EXPECT_EQ(rows[j].Subject, want[j].subject);
      EXPECT_EQ(rows[j].Callback, want[j].callback);
      EXPECT_EQ(rows[j].Method, want[j].method);
      EXPECT_EQ(rows[j].Entry, want[j].entry);
      // FindSubject must point at the very element that SubjectsOf spans, so both have to view one
      // table.
      EXPECT_EQ(FindSubject(rows[j].Subject), &rows[j]);
      subjects.insert(std::string(rows[j].Subject));
    }
    total += rows.size();
  }
  // Seven full-receipt services with 4 subjects make 28; full-receipt20 adds 3, the short receipts
  // 3 and the Z reports 3, which gives 37.
  EXPECT_EQ(total, 37u);
  EXPECT_EQ(subjects.size(), 37u);
  EXPECT_EQ(Subjects().size(), 37u);
  EXPECT_EQ(FindSubject("receipt.encrypted.full.4"), nullptr) << "full-receipt4 handles version 1";
  // Answering "ping" is a flag of the service row, so it has no subject row.
  EXPECT_EQ(FindSubject("ping"), nullptr);
}

// The build-path rewrite against the pattern itself as the oracle.
TEST(ProcessorFrameStack, BuildPathRewrite) {
  // Needs at least one lowercase letter or digit between the slashes and a closing slash. Both
  // outer slashes belong to the match, so the replacement has to put them back.
  const std::regex oracle(R"(\/builds(\/[a-z0-9]+)\/)");
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/builds/x9/a/builds/y7/b", "/build/a/build/b"},
      {"/builds/ab12/src/x", "/build/src/x"},
      {"/builds/Abc/", "/builds/Abc/"},
      {"/builds/ab-c/", "/builds/ab-c/"},
      {"/builds//src", "/builds//src"},
      {"/builds/AB/src", "/builds/AB/src"},
      {"/builds/ab/builds/cd/x", "/build/builds/cd/x"},  // matches do not overlap
      {"/builds//builds/x/", "/builds//build/"},
      {"/builds/x", "/builds/x"},
      {"", ""},
      {"a\n\t/builds/z/f.cpp:12\n", "a\n\t/build/f.cpp:12\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RewriteBuildPaths(c.in), c.want) << c.in;
    // Checks the hand-written expectation itself, so a wrong entry in cases is told apart from a
    // wrong rewrite.
    EXPECT_EQ(std::regex_replace(c.in, oracle, "/build/"), c.want) << c.in;
  }
  // Random texts over the pattern's alphabet and its near misses.
  std::mt19937 rng(7);
  // Holds the letters of "/builds/", two characters that the pattern's class accepts, and "A" and
  // "-", which it rejects.
  const std::string alphabet = "/buildsx9A-";
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    const int len = static_cast<int>(rng() % 40);
    for (int k = 0; k < len; ++k) {
      // About one piece in four is the whole prefix, as single characters would rarely spell it. A
      // text has at most 39 pieces, so at most 312 characters.
      s += rng() % 4 == 0 ? std::string("/builds/") : std::string(1, alphabet[rng() % alphabet.size()]);
    }
    ASSERT_EQ(RewriteBuildPaths(s), std::regex_replace(s, oracle, "/build/")) << s;
  }
}

// Must stay a real call: the test below expects this function as the innermost frame.
[[gnu::noinline]] std::string StackOfThisTest() { return StackTrace(); }

TEST(ProcessorFrameStack, NamesTheCallerWithFileAndLine) {
  const std::string st = StackOfThisTest();
  ASSERT_FALSE(st.empty());
  // Innermost first: the caller of StackTrace, with its source file and line.
  EXPECT_TRUE(st.starts_with("orvane::processor::frame::(anonymous namespace)::StackOfThisTest")) << st;
  // Matches the file name and colon only, so edits that shift the line number do not break the
  // test.
  EXPECT_NE(st.find("table_test.cpp:"), std::string::npos) << st;
  // The class name is generated by the TEST macro from suite and test name; renaming the test
  // means changing this text too.
  EXPECT_NE(st.find("ProcessorFrameStack_NamesTheCallerWithFileAndLine_Test::TestBody"), std::string::npos) << st;
  EXPECT_EQ(st.find("StackTrace("), std::string::npos) << "the capturing function is not shown: " << st;
}

}  // namespace
}  // namespace orvane::processor::frame
