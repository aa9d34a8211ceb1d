/*
 * Tests the version table and the tag check that reads it. The table test holds each row against
 * literal values and looks it up again by file version. The tag tests turn path texts into an
 * encoded body, decode it and run the check, then look at both the returned error and the growth
 * of the failure counter. That counter is shared by the whole process, so the tests compare
 * differences and not absolute values.
 */
#include "orvane/full-receipt/document/document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "orvane/processor/frame/handler.h"

namespace orvane::full_receipt::document {
namespace {

namespace frame = ::orvane::processor::frame;

TEST(FullReceiptDocumentTable, Rows) {
  struct Want {
    int file;
    std::string_view package;
    int format;
    std::string_view version;
    std::size_t tags;
  };
  const Want want[] = {{1, "4", 4, "3", 19},  {5, "5", 5, "4", 29},  {6, "6", 6, "5", 30},   {7, "7", 7, "6", 32},
                       {8, "8", 8, "7", 33},  {9, "9", 9, "8", 34},  {10, "10", 10, "10", 37}};
  // Must stop the test on a mismatch, because the loop below indexes the table by the length of
  // `want`.
  ASSERT_EQ(Versions().size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const Row& r = Versions()[i];
    SCOPED_TRACE(r.FileVersion);
    EXPECT_EQ(r.FileVersion, want[i].file);
    EXPECT_EQ(r.Package, want[i].package);
    EXPECT_EQ(r.Format().Version, want[i].format);
    EXPECT_EQ(r.Version, want[i].version);
    // The shape carries its version as a number; comparing it as text catches a row that pairs one
    // document's shape with another's version.
    EXPECT_EQ(std::to_string(r.Shape.Version), r.Version);
    EXPECT_EQ(r.Format().ReceiptTagNames().size(), want[i].tags);
    // Compares addresses: the lookup has to give the table's element itself.
    EXPECT_EQ(RowOf(r.FileVersion), &r);
  }
  // 2 to 4 are the gap in the table. 4 is the label and format number of file version 1, so a
  // lookup by either of those would wrongly find a row here.
  for (int v : {0, 2, 3, 4, 11, 20}) EXPECT_EQ(RowOf(v), nullptr) << v;
}

// A body holding the leaf paths given as texts ("8d.8c.12"): a tag with bit 7 set is a
// container, others get a one-byte value; a path ending in a container leaves it empty.
std::vector<std::uint8_t> BodyOf(const std::vector<std::string>& paths) {
  tlv::Builder b;
  for (const std::string& p : paths) {
    std::vector<std::uint8_t> tags;
    // Steps over two hex digits and a dot: "8d.8c.12" has 8 characters, so i is 0, 3 and 6 and the
    // tags are 8d, 8c and 12.
    for (std::size_t i = 0; i < p.size(); i += 3) {
      tags.push_back(static_cast<std::uint8_t>(std::stoi(p.substr(i, 2), nullptr, 16)));
    }
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (i + 1 == tags.size() && !(tags[i] & 0x80)) {
        b.Add(tags[i], std::string_view("\x01", 1));
      } else {
        b.Open(tags[i]);
      }
    }
    // Closes exactly what was opened: "8d.8c.12" opens two containers and adds a value, so two
    // closes; "8d.8c" opens two and closes two.
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (i + 1 < tags.size() || (tags[i] & 0x80)) b.Close();
    }
  }
  return *std::move(b).Finish();
}

struct Checked {
  errors::Error err;
  double counted = 0;
};

// Builds and decodes a body of `paths`, runs the tag check on it and returns the error with the
// number of failures counted meanwhile.
Checked Check(const Row& row, const std::vector<std::string>& paths) {
  const std::vector<std::uint8_t> body = BodyOf(paths);
  auto nodes = tlv::Decode(body);
  EXPECT_TRUE(nodes.has_value());
  bus::ProcessFileRequest req;
  req.ProtoVersion = 77;
  const std::string metric = "tag-check-receipt" + std::string(row.Package);
  // Must equal the labels the check itself builds, in the same order; otherwise the difference
  // would be taken on another counter and stay 0.
  const std::vector<std::string> labels{metric, "unrecognized tlv tag", "77"};
  const double before = frame::ErrorCount().Value(labels);
  Checked out;
  out.err = validateReceiptTLV(row, *nodes, metric, req);
  out.counted = frame::ErrorCount().Value(labels) - before;
  return out;
}

// (path, the file versions that know it); every other version refuses it.
TEST(FullReceiptDocumentTagCheck, Table) {
  const std::set<int> all{1, 5, 6, 7, 8, 9, 10};
  struct Case {
    std::string path;
    // An empty set means that every version refuses the path.
    std::set<int> known;
  };
  const Case cases[] = {
      {"8d.8f", all},  // an extra-info container without members
      {"8d.8c", {}},
      {"8d.8d", {}},
      {"8d.8e", {}},
      {"8d.8c.81", {}},
      {"8d.01", all},
      {"8d.8c.01", all},
      {"8d.8e.02", all},
      {"8d.8c.0c", {1}},
      {"8d.8c.81.01", {5, 6, 7, 8, 9, 10}},
      {"8d.8d.04", {5, 6, 7, 8, 9, 10}},
      {"8d.8f.0a", {5, 6, 7, 8, 9, 10}},
      {"8d.8c.11", {6, 7, 8, 9, 10}},
      {"8d.8f.05", {7, 8, 9, 10}},
      {"8d.8f.06", {7, 8, 9, 10}},
      {"8d.8f.07", {8, 9, 10}},
      {"8d.8c.12", {9, 10}},
      {"8d.8f.08", {10}},
      {"8d.8f.09", {10}},
      {"8d.8f.0b", {10}},
      {"8d.8c.13", {}},
      {"8d.8f.0c", {}},
      {"8e.01", {}},  // not below the receipt tag
      {"8c.01", {}},
  };
  for (const Case& c : cases) {
    for (const Row& row : Versions()) {
      SCOPED_TRACE(c.path + " in version " + std::to_string(row.FileVersion));
      const bool known = c.known.contains(row.FileVersion);
      const Checked got = Check(row, {c.path});
      if (known) {
        EXPECT_TRUE(got.err.IsNil()) << errors::Detailed(got.err);
        EXPECT_EQ(got.counted, 0);
        continue;
      }
      // Ends the test here if the error is nil, as the lines below read its text.
      ASSERT_FALSE(got.err.IsNil());
      EXPECT_EQ(got.err.Text(), "illegal data format");
      EXPECT_TRUE(errors::Is(got.err, row.Format().ErrIllegalDataFormat));
      EXPECT_NE(errors::Detailed(got.err).find("found unrecognized tlv tag oid " + c.path + " in the receipt"),
                std::string::npos)
          << errors::Detailed(got.err);
      EXPECT_EQ(got.counted, 1);
    }
  }
}

// Every key of a version's table passes, all in one body; no body at all passes too.
TEST(FullReceiptDocumentTagCheck, WholeTablePasses) {
  for (const Row& row : Versions()) {
    SCOPED_TRACE(row.FileVersion);
    std::vector<std::string> paths;
    for (const auto& t : row.Format().ReceiptTagNames()) paths.push_back(t.Path);
    // Added by hand because the check accepts this path apart from the table's keys.
    paths.push_back("8d.8f");
    const Checked got = Check(row, paths);
    EXPECT_TRUE(got.err.IsNil()) << errors::Detailed(got.err);
    EXPECT_EQ(got.counted, 0);
    EXPECT_TRUE(Check(row, {}).err.IsNil());
  }
}

// Two unknown paths: one count and one error naming one of them.
TEST(FullReceiptDocumentTagCheck, TwoUnknownPathsCountOnce) {
  const Row& row = *RowOf(10);
  const Checked got = Check(row, {"8d.01", "8d.8c.13", "8d.02", "8d.8f.0c"});
  ASSERT_FALSE(got.err.IsNil());
  EXPECT_EQ(got.counted, 1);
  const std::string d = errors::Detailed(got.err);
  const bool first = d.find("oid 8d.8c.13 in") != std::string::npos;
  const bool second = d.find("oid 8d.8f.0c in") != std::string::npos;
  // Exactly one may be named: either path can be met first, but the check returns at once and
  // never reaches the other.
  EXPECT_TRUE(first != second) << d;
}

}  // namespace
}  // namespace orvane::full_receipt::document
