/*
 * Checks that one field table per record serves both directions: the `Fields` overloads hand each
 * member to a visitor with its key and options, and `Marshal` and `Unmarshal` are run on the same
 * records. The first test goes from record to text and back, the second compares the text and type
 * of errors for input that does not fit.
 */
#include "orvane/common/lib/jsonfields/jsonfields.h"

#include <gtest/gtest.h>

namespace orvane::common::lib::jsonfields {
namespace {

struct Point {
  static constexpr std::string_view kKind = "Point";
  std::int16_t X = 0;
  std::optional<double> Y;
};

// The constraint drops const from `R`, so the same table accepts a const record and a mutable one.
template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, Point>
void Fields(V& v, R& r) {
  v("X", r.X);
  v("Y", r.Y, "", kOmitEmpty);
}

struct Shape {
  static constexpr std::string_view kKind = "Shape";
  static constexpr std::string_view kPackage = "geo";
  std::string Name;
  bool Closed = false;
  std::vector<Point> Points;
  std::optional<Point> Center;
  std::uint8_t Colour = 0;
};

template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, Shape>
void Fields(V& v, R& r) {
  v("Name", r.Name, "required");
  v("Closed", r.Closed, "", kOmitEmpty);
  v("Points", r.Points);
  v("Center", r.Center, "", kOmitEmpty);
  v("Colour", r.Colour, "", kOmitEmpty);
}

TEST(JsonfieldsTable, OneTableDrivesWriterAndReader) {
  Shape s;
  s.Name = "tri";
  s.Points = {{1, 2.5}, {-3, std::nullopt}, {4, 0.0}};
  const std::string text = Marshal(s);
  // A set optional counts as present even at zero: `Y` of 0.0 is written as 0, while the unset `Y`
  // is left out.
  EXPECT_EQ(text, R"({"Name":"tri","Points":[{"X":1,"Y":2.5},{"X":-3},{"X":4,"Y":0}]})");
  auto back = Unmarshal<Shape>(text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(Marshal(*back), text);
  EXPECT_FALSE(back->Points[1].Y.has_value());

  // Keys match ignoring ASCII case; unknown keys are ignored; null keeps a plain field.
  auto loose = Unmarshal<Shape>(R"({"name":"sq","CLOSED":true,"extra":[1],"Colour":null,"center":{"x":7}})");
  ASSERT_TRUE(loose.has_value()) << loose.error().Text();
  // `Points` lacks kOmitEmpty and so appears as [] though the input had none; `Colour` stayed 0
  // and is dropped.
  EXPECT_EQ(Marshal(*loose), R"({"Name":"sq","Closed":true,"Points":[],"Center":{"X":7}})");
}

TEST(JsonfieldsTable, BadInputNamesFieldAndType) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"Colour":256})", "json: cannot unmarshal number 256 into field Shape.Colour of type uint8"},
      {R"({"Points":[{"X":40000}]})", "json: cannot unmarshal number 40000 into field Shape.Points[0].X of type int16"},
      {R"({"Points":{}})", "json: cannot unmarshal object into field Shape.Points of type []Point"},
      {R"({"Center":true})", "json: cannot unmarshal bool into field Shape.Center of type Point"},
      {"[]", "json: cannot unmarshal array into field Shape of type geo.Shape"},
  };
  // 256 is just above the uint8 maximum of 255, and 40000 is above the int16 maximum of 32767.
  for (const auto& c : cases) {
    auto r = Unmarshal<Shape>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Text(), c.error);
    std::shared_ptr<const UnmarshalTypeError> kind;
    EXPECT_TRUE(errors::As(r.error(), kind)) << c.text;
  }
  auto broken = Unmarshal<Shape>(R"({"Name": )");
  ASSERT_FALSE(broken.has_value());
  std::shared_ptr<const SyntaxError> syntax;
  ASSERT_TRUE(errors::As(broken.error(), syntax));
  // The text is 9 bytes long and stops where a value is due; the offset is one past that length.
  EXPECT_EQ(syntax->Offset, 10u);
}

}  // namespace
}  // namespace orvane::common::lib::jsonfields
