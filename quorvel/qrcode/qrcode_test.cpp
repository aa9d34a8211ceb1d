// QR codes decoded back with an independent decoder (zbarimg).
#include "quorvel/qrcode/qrcode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "orvane/common/lib/logger/logger.h"
#include "quorvel/qrcode/bmp_format.h"
#include "quorvel/qrcode/qrtest/zbar.h"
#include "quorvel/qrcode/render.h"
#include "orvane/common/lib/testenv/component.h"
#include "orvane/common/lib/testenv/testenv.h"

namespace quorvel::qrcode {
namespace {

namespace logger = orvane::common::lib::logger;
using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

// Carries "&s={sign}" itself, so Url adds no second sign, whatever the host.
const char* kTemplate = "https://check.example/t?t={terminalID}&r={receiptSeq}&c={code}&s={sign}";

std::string MakeTempDir() {
  return ::orvane::common::lib::testenv::ScratchDir("qrcode");
}

// Binary mode keeps image bytes unchanged, and truncation lets a test reuse one file name for
// several pictures.
void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The text zbarimg reads from an image file.
std::string Decode(const std::string& path) {
  // ZbarRead gives one text per file, so a single path has its answer in front. Without the
  // decoder the test is marked failed here and the empty text makes the caller's comparison fail
  // as well.
  const auto read = qrtest::ZbarRead({path});
  EXPECT_TRUE(read.has_value()) << "zbarimg cannot run here";
  return read ? read->front() : "";
}

// Decodes a w x w picture (true = dark) drawn 4 pixels a pixel, so that small images whose
// modules are one pixel wide can be read as well.
std::string DecodePixels(const std::string& dir, const std::vector<bool>& dark, int w) {
  // Plain-text PBM: "P1", width and height, then one digit a pixel, 1 for black. The picture is
  // four times as wide and as high as the input.
  std::string pbm = "P1\n" + std::to_string(4 * w) + " " + std::to_string(4 * w) + "\n";
  for (int y = 0; y < w; ++y) {
    std::string row;
    for (int x = 0; x < w; ++x) {
      // Four copies along the row here and four copies of the row below turn each input pixel into
      // a 4 x 4 square.
      for (int k = 0; k < 4; ++k) row += dark[static_cast<size_t>(y) * w + x] ? "1 " : "0 ";
    }
    for (int k = 0; k < 4; ++k) pbm += row + "\n";
  }
  WriteFile(dir + "/pixels.pbm", pbm);
  return Decode(dir + "/pixels.pbm");
}

// The pixels of a PNG, read with libpng.
std::vector<bool> PngPixels(const Bytes& png, int* w) {
  png_image img;
  // libpng's simplified interface wants the structure zeroed and the version set before the first
  // read call.
  std::memset(&img, 0, sizeof(img));
  img.version = PNG_IMAGE_VERSION;
  EXPECT_NE(png_image_begin_read_from_memory(&img, png.data(), png.size()), 0);
  // Asking for grey makes libpng turn palette indexes into brightness, so the result does not
  // depend on the order of the palette. It must be set before PNG_IMAGE_SIZE, which computes the
  // buffer from the format and the dimensions.
  img.format = PNG_FORMAT_GRAY;
  Bytes buf(PNG_IMAGE_SIZE(img));
  // Row stride 0 means rows packed without gaps, so pixel (x, y) is at y * width + x.
  EXPECT_NE(png_image_finish_read(&img, nullptr, buf.data(), 0, nullptr), 0);
  *w = static_cast<int>(img.width);
  std::vector<bool> dark(buf.size());
  for (size_t i = 0; i < buf.size(); ++i) dark[i] = buf[i] < 128;
  return dark;
}

// Little-endian, as in BMP: the bytes 36 04 00 00 (hex) give 0x436 = 1078, which is kPixelOffset.
// The top byte is widened to unsigned before the shift, because a value of 128 or more would not
// fit a signed int.
std::uint32_t U32(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
// Big-endian, as in PNG: the bytes 00 00 01 2C (hex) give 300.
std::uint32_t BE32(const Bytes& b, size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

// Lines the logger writes while a test runs.
class Capture : public logger::Writer {
 public:
  // The lock orders concurrent writers. The tests read and clear `text` without it, so they count
  // on the lines of a Generate call being there when it returns and on no other thread logging
  // meanwhile.
  bool Write(std::string_view data) override {
    std::lock_guard<std::mutex> l(mu);
    text.append(data);
    return true;
  }
  std::mutex mu;
  std::string text;
};

// Redirects the log for the lifetime of the object. The member initializers run before the
// constructor's body, so `old` and `level` hold the state from before the redirection, and the
// destructor puts both back, also when an assertion leaves the test early.
struct LogCapture {
  std::shared_ptr<Capture> cap = std::make_shared<Capture>();
  std::shared_ptr<logger::Writer> old = logger::Out();
  int level = logger::GetLevel();
  LogCapture() { logger::Log().SetOutput(cap); }
  ~LogCapture() {
    logger::Log().SetOutput(old);
    logger::SetLevel(level);
  }
};

// An empty `error` means the settings are accepted. Rows with two faults pin the order of the
// checks: an empty url together with an empty format reports the url. The rows with `generate` off
// show that a bad format and size 5000 then pass.
TEST(QrcodeGenerator, ArgumentChecks) {
  struct Case {
    bool generate;
    std::string url, format;
    std::uint64_t size;
    std::string error;
  };
  const std::vector<Case> cases = {
      {false, "", "", 0, ""},
      {false, "u", "PNG", 5000, ""},
      {true, "", "png", 100, "qrcode generator url is empty"},
      {true, "", "", 0, "qrcode generator url is empty"},
      {true, "u", "", 0, "qrcode generator format is empty"},
      {true, "u", "PNG", 100, "qrcode generator illegal format, png, bmp or txt accepted"},
      {true, "u", "jpg", 100, "qrcode generator illegal format, png, bmp or txt accepted"},
      {true, "u", "png", 15, "qrcode generator illegal size"},
      {true, "u", "png", 301, "qrcode generator illegal size"},
      {true, "u", "png", 0, "qrcode generator illegal size"},
      {true, "u", "txt", 0, "qrcode generator illegal size"},
      {true, "u", "txt", 301, "qrcode generator illegal size"},
      {true, "u", "bmp", 15, "qrcode generator illegal size"},
      {true, "u", "png", 16, ""},
      {true, "u", "png", 300, ""},
      {true, "u", "bmp", 0, ""},
      {true, "u", "txt", 16, ""},
  };
  for (const auto& c : cases) {
    auto g = NewGenerator(c.generate, c.url, c.format, c.size, "");
    const std::string what = c.url + "/" + c.format + "/" + std::to_string(c.size);
    if (c.error.empty()) {
      EXPECT_TRUE(g.has_value()) << what;
    } else {
      ASSERT_FALSE(g.has_value()) << what;
      EXPECT_EQ(g.error().Text(), c.error) << what;
    }
  }
  // Turned off, Generate returns the empty text, while Url below still fills its template.
  auto off = NewGenerator(false, "", "", 0, "").value();
  EXPECT_EQ(off->Generate("a", "b", "c", "d"), "");
  EXPECT_EQ(off->Url("a", "b", "c", "d"), "");
  auto off_url = NewGenerator(false, kTemplate, "", 0, "").value();
  EXPECT_EQ(off_url->Url("T", "1", "C", "S"), "https://check.example/t?t=T&r=1&c=C&s=S");
}

// The rows cover a placeholder used twice, the receipt-check host without a sign (added after the
// code), the same host with "&s={sign}" (not added twice), that host without "{code}" (nothing to
// attach the sign to), another host (no sign added) and adjacent placeholders.
TEST(QrcodeGenerator, UrlTemplates) {
  const std::string host(kReceiptCheckHost);
  struct Case {
    std::string tmpl, want;
  };
  const std::vector<Case> cases = {
      {"x/{terminalID}/{terminalID}?{receiptSeq}", "x/ZZ000000000000/ZZ000000000000?42"},
      {"https://" + host + "/check?t={terminalID}&r={receiptSeq}&c={code}",
       "https://" + host + "/check?t=ZZ000000000000&r=42&c=20240229120000&s=a1b2c3"},
      {"https://" + host + "/check?c={code}&s={sign}", "https://" + host + "/check?c=20240229120000&s=a1b2c3"},
      {"https://" + host + "/check?t={terminalID}", "https://" + host + "/check?t=ZZ000000000000"},
      {"https://other.example/?c={code}", "https://other.example/?c=20240229120000"},
      {"{sign}{code}{sign}", "a1b2c320240229120000a1b2c3"},
  };
  for (const auto& c : cases) {
    // Format and size are there to pass NewGenerator's checks; Url does not use them.
    auto g = NewGenerator(true, c.tmpl, "txt", 100, "").value();
    EXPECT_EQ(g->Url("ZZ000000000000", "42", "20240229120000", "a1b2c3"), c.want) << c.tmpl;
  }
}

TEST(QrcodeGenerator, ImagesDecodeToTheUrl) {
  const std::string dir = MakeTempDir();
  // kTemplate filled by hand with the values passed to Generate below, so the decoded text is
  // compared with something Url did not produce.
  const std::string url = "https://check.example/t?t=ZZ000000000000&r=123456&c=20240229120000&s=0123456789ab";
  const Symbol sym = EncodeSymbol(url).value();
  const int m = sym.Width;
  // Version v is 17 + 4v modules wide, and the quiet zone adds 4 on each side: 25 + 4v. Version 1
  // gives 29.
  ASSERT_EQ((m - 25) % 4, 0);
  // Makes size 16, used for the text picture at the end, less than one pixel a module; it must
  // still work, as "txt" ignores the size.
  ASSERT_GT(m, 16);

  // Every module two pixels or more (size 2m) and the largest size: the file as it is reads.
  for (std::uint64_t size : {static_cast<std::uint64_t>(2 * m), std::uint64_t{300}}) {
    auto g = NewGenerator(true, kTemplate, "png", size, "").value();
    const std::string b64 = g->Generate("ZZ000000000000", "123456", "20240229120000", "0123456789ab");
    const Bytes png = qrtest::FromBase64(b64);
    // 8 bytes of signature and 25 of the IHDR chunk, so the header offsets read below lie inside
    // the data.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    EXPECT_EQ(BE32(png, 16), size);  // IHDR width and height
    EXPECT_EQ(BE32(png, 20), size);
    EXPECT_EQ(png[25], 3);  // palette colour type
    const std::string path = dir + "/p.png";
    WriteFile(path, std::string(png.begin(), png.end()));
    EXPECT_EQ(Decode(path), url) << size;
  }

  // Size 0 gives the module map, 123 a scaled picture. 123 is no multiple of 4, so its rows are
  // padded to 124 bytes and a mistake in the stride would show.
  for (std::uint64_t size : {0, 123}) {
    auto g = NewGenerator(true, kTemplate, "bmp", size, "").value();
    const Bytes bmp = qrtest::FromBase64(g->Generate("ZZ000000000000", "123456", "20240229120000", "0123456789ab"));
    ASSERT_GT(bmp.size(), bmp::kPixelOffset);
    const std::uint32_t w = size == 0 ? m : static_cast<std::uint32_t>(size);
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    EXPECT_EQ(U32(bmp, bmp::kFileSize), bmp.size());
    EXPECT_EQ(U32(bmp, bmp::kDataOffset), bmp::kPixelOffset);
    EXPECT_EQ(U32(bmp, bmp::kHeaderSize), 40u);
    EXPECT_EQ(U32(bmp, bmp::kWidth), w);
    EXPECT_EQ(U32(bmp, bmp::kHeight), w);
    EXPECT_EQ(bmp[bmp::kBitCount], 8);
    EXPECT_EQ(U32(bmp, bmp::kCompression), 0u);
    EXPECT_EQ(bmp.size(), bmp::kPixelOffset + bmp::RowStride(w) * w);
    if (size == 0) {
      // Entry i is stored as i, i, i, 0, which U32 reads as i * 0x010101: entry 2 gives 0x020202.
      for (size_t i = 0; i < 256; ++i) EXPECT_EQ(U32(bmp, bmp::kPalette + 4 * i), i * 0x010101u) << i;
      // One pixel per module, dark 0, light 255; the top row is stored last.
      for (int y = 0; y < m; ++y) {
        for (int x = 0; x < m; ++x) {
          // Rows are stored from the bottom up, so picture row y is stored row m - 1 - y: row 0 is
          // found last, at m - 1.
          const std::uint8_t px = bmp[bmp::kPixelOffset + static_cast<size_t>(m - 1 - y) * bmp::RowStride(m) + x];
          ASSERT_EQ(px, sym.Dark(x, y) ? 0 : 255) << x << "," << y;
        }
      }
    } else {
      // The scaled picture has its own table: entry 0 is white (ff ff ff 00) and entry 1 black.
      EXPECT_EQ(U32(bmp, bmp::kPalette), 0x00ffffffu);
      EXPECT_EQ(U32(bmp, bmp::kPalette + 4), 0u);
    }
    std::vector<bool> pixels(static_cast<size_t>(w) * w);
    for (std::uint32_t y = 0; y < w; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        // Goes through the colour table instead of testing the index, because index 0 is black in
        // the module map but white in the scaled picture.
        const std::uint8_t index = bmp[bmp::kPixelOffset + (w - 1 - y) * bmp::RowStride(w) + x];
        pixels[static_cast<size_t>(y) * w + x] = bmp[bmp::kPalette + 4 * index] < 128;  // blue of the entry
      }
    }
    // Enlarged first, since the module map has just one pixel a module.
    EXPECT_EQ(DecodePixels(dir, pixels, static_cast<int>(w)), url) << size;
    if (size == 123) {
      const std::string path = dir + "/b.bmp";
      WriteFile(path, std::string(bmp.begin(), bmp.end()));
      EXPECT_EQ(Decode(path), url);
    }
  }

  // The text picture, drawn as a bitmap (4 pixels a module) for the decoder.
  auto g = NewGenerator(true, kTemplate, "txt", 16, "").value();
  const std::string txt = g->Generate("ZZ000000000000", "123456", "20240229120000", "0123456789ab");
  std::vector<std::string> lines;
  std::stringstream ss(txt);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), static_cast<size_t>(m));
  // getline gives the same lines whether or not the last one is terminated, so the final newline
  // needs its own check.
  EXPECT_EQ(txt.back(), '\n');
  std::string pbm = "P1\n" + std::to_string(4 * m) + " " + std::to_string(4 * m) + "\n";
  // Three bytes in UTF-8. A dark module is two blocks, six bytes, and a light one two blanks, two
  // bytes, so `pos` counts bytes while `modules` counts modules.
  const std::string block = "█";
  for (const auto& line : lines) {
    std::string row;
    size_t pos = 0;
    int modules = 0;
    while (pos < line.size()) {
      bool dark;
      if (line.compare(pos, 2 * block.size(), block + block) == 0) {
        dark = true;
        pos += 2 * block.size();
      } else {
        // Anything but two blocks or two blanks fails here, which also stops the loop from running
        // out of step with the modules.
        ASSERT_EQ(line.compare(pos, 2, "  "), 0) << line;
        dark = false;
        pos += 2;
      }
      ++modules;
      for (int k = 0; k < 4; ++k) row += dark ? "1 " : "0 ";
    }
    ASSERT_EQ(modules, m);
    for (int k = 0; k < 4; ++k) pbm += row + "\n";
  }
  WriteFile(dir + "/t.pbm", pbm);
  EXPECT_EQ(Decode(dir + "/t.pbm"), url);
}

// The pixels the image must have: modules of size/m whole pixels, the symbol centred (the odd
// pixel left over goes right and below), light around it.
std::vector<bool> Expected(const Symbol& sym, int w) {
  // With w = 100 and m = 29: scale 3, the symbol takes 87 pixels, 13 are left over, off = 6. So 6
  // light pixels lie left and above, 7 right and below.
  const int m = sym.Width, scale = w / m, off = (w - scale * m) / 2;
  std::vector<bool> dark(static_cast<size_t>(w) * w, false);
  for (int y = off; y < off + scale * m; ++y) {
    // Maps pixels back to modules: with off 6 and scale 3, pixels 6 to 8 fall in module 0 and
    // pixel 9 starts module 1.
    for (int x = off; x < off + scale * m; ++x) dark[static_cast<size_t>(y) * w + x] = sym.Dark((x - off) / scale, (y - off) / scale);
  }
  return dark;
}

// Links of 40, 80 and 150 characters at every accepted size. Where a module gets two pixels
// or more (size 2m and up): every module the same square of whole pixels, the symbol centred,
// the BMP the same picture, and zbarimg reads the PNG file as it is back as the link. Below:
// the error line and the empty text, never an image that cannot be read.
TEST(QrcodeGenerator, EverySizeReadsBackOrFails) {
  LogCapture log;
  const std::string dir = MakeTempDir();
  const std::string base = "https://check.example/?t=ZZ000000000000&r=123456&c=20240229120000&s=";
  std::vector<std::string> files, urls;
  for (std::size_t len : {40, 80, 150}) {
    // The base is 68 characters long: it is cut for the 40-character link and filled up with 12
    // and 82 characters for the other two.
    std::string url = base.substr(0, std::min(len, base.size()));
    for (std::size_t i = 0; url.size() < len; ++i) url += "0123456789abcdefghijklmnopqrstuvwxyz"[i % 36];
    const Symbol sym = EncodeSymbol(url).value();
    const int m = sym.Width;
    for (int size = 16; size <= 300; ++size) {
      SCOPED_TRACE(std::to_string(len) + " characters, " + std::to_string(m) + " modules, size " + std::to_string(size));
      // Cleared for each size, so the line counts and the check for an empty log below concern
      // this size alone.
      log.cap->text.clear();
      const bool fits = size >= kMinModulePixels * m;
      // With the bare template "{code}" the link passed as the code is the whole URL.
      auto g = NewGenerator(true, "{code}", "png", static_cast<std::uint64_t>(size), "").value();
      const std::string b64 = g->Generate("", "", url, "");
      // The picture itself where the module width changes, and at the largest size.
      const bool pictureToo = size == 2 * m || size == 2 * m + 1 || size == 3 * m - 1 || size == 3 * m || size == 300;
      // Adds 2m - 1, the largest size that is refused, so the BMP path is tested on both sides of
      // the limit.
      const bool bmpToo = size == 2 * m - 1 || pictureToo;
      std::vector<bool> bmpPixels;
      if (bmpToo) {
        auto b = NewGenerator(true, "{code}", "bmp", static_cast<std::uint64_t>(size), "").value();
        const Bytes bmp = qrtest::FromBase64(b->Generate("", "", url, ""));
        // Must be an assertion that ends the test: the loop below indexes into the file when
        // `fits` is true.
        ASSERT_EQ(bmp.empty(), !fits);
        for (int y = 0; fits && y < size; ++y) {
          for (int x = 0; x < size; ++x) {
            // Index 1 is black in the two-colour table. Reading the stored rows in reverse gives
            // the top row first, the order PngPixels uses.
            bmpPixels.push_back(bmp[bmp::kPixelOffset + static_cast<size_t>(size - 1 - y) * bmp::RowStride(size) + x] == 1);
          }
        }
      }
      if (!fits) {
        EXPECT_EQ(b64, "");
        EXPECT_THAT(log.cap->text, HasSubstr("level=error msg=\"error creating qrcode of url: " + url + ", size: " +
                                             std::to_string(size) + ": error: " + std::to_string(m) +
                                             " modules need a size of at least " + std::to_string(2 * m) +
                                             " pixels (2 a module)\""));
        // One error line for each generator that refused: the PNG one, and the BMP one where it
        // ran too.
        EXPECT_EQ(std::count(log.cap->text.begin(), log.cap->text.end(), '\n'), bmpToo ? 2 : 1);
        continue;
      }
      EXPECT_EQ(log.cap->text, "");
      const Bytes png = qrtest::FromBase64(b64);
      // Covers the header up to the end of the height field, past the width read at offset 16.
      ASSERT_GT(png.size(), 24u);
      EXPECT_EQ(BE32(png, 16), static_cast<std::uint32_t>(size));  // IHDR width
      if (pictureToo) {
        int w = 0;
        const auto pixels = PngPixels(png, &w);
        // Compares the whole picture, so a shifted symbol or modules of uneven width fail even
        // where a decoder would still read them.
        ASSERT_EQ(pixels, Expected(sym, size));
        EXPECT_EQ(bmpPixels, pixels);
      }
      // `files` and `urls` grow together, so entry i of one belongs to entry i of the other; the
      // check after the loop depends on it.
      files.push_back(dir + "/" + std::to_string(len) + "-" + std::to_string(size) + ".png");
      urls.push_back(url);
      WriteFile(files.back(), std::string(png.begin(), png.end()));
    }
  }
  // One call for all the files, after the loop, instead of one for each picture.
  const auto read = qrtest::ZbarRead(files);
  if (!read) ORV_MISSING_COMPONENT() << "zbarimg cannot run here";
  ASSERT_EQ(read->size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ((*read)[i], urls[i]) << files[i];
}

TEST(QrcodeGenerator, SavesFilesAndLogsFailures) {
  LogCapture log;
  const std::string dir = MakeTempDir();
  // A fixed mask of 022 leaves 0644 as it is; under 077 the file would be created as 0600 and the
  // mode check would fail. The old mask is put back below.
  const mode_t old_mask = umask(022);
  auto g = NewGenerator(true, kTemplate, "png", 100, dir + "/{terminalID}-{receiptSeq}-{code}{sign}").value();
  EXPECT_EQ(g->Generate("ZZ000000000000", "7", "C", "S"), "");
  // The path fills in the terminal and the receipt but not "{code}" and "{sign}", which stay in
  // the name as written.
  const std::string file = dir + "/ZZ000000000000-7-{code}{sign}.png";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Decode(file), "https://check.example/t?t=ZZ000000000000&r=7&c=C&s=S");
  // An existing file is rewritten.
  EXPECT_EQ(g->Generate("ZZ000000000000", "7", "D", "S"), "");
  EXPECT_EQ(Decode(file), "https://check.example/t?t=ZZ000000000000&r=7&c=D&s=S");

  auto t = NewGenerator(true, "{code}", "txt", 100, dir + "/q").value();
  EXPECT_EQ(t->Generate("", "", "hello", ""), "");
  // A saved text picture is written as it is, without base64.
  EXPECT_EQ(ReadAll(dir + "/q.txt"), TextPicture(EncodeSymbol("hello").value()));
  umask(old_mask);
  // Successful saves log nothing, although Generate returns the empty text for them as it does for
  // failures.
  EXPECT_EQ(log.cap->text, "");

  // Missing directories are not created, so the open fails and its text ends up in the error line.
  auto missing = NewGenerator(true, "{code}", "bmp", 0, dir + "/no/such/dir/q").value();
  EXPECT_EQ(missing->Generate("", "", "hello", ""), "");
  EXPECT_THAT(log.cap->text, HasSubstr("level=error msg=\"error saving qrcode to file of url: hello, size: 0: error: "
                                       "open " + dir + "/no/such/dir/q.bmp: No such file or directory\""));

  // Longer than any symbol at level M holds.
  log.cap->text.clear();
  auto big = NewGenerator(true, "{code}", "png", 100, "").value();
  // Fails in EncodeSymbol, so the message is the encoder's and not the one about the size.
  EXPECT_EQ(big->Generate("", "", std::string(3000, 'x'), ""), "");
  EXPECT_THAT(log.cap->text, HasSubstr("level=error msg=\"error creating qrcode of url: " + std::string(3000, 'x') +
                                       ", size: 100: error: content too long to encode\""));
  EXPECT_EQ(std::count(log.cap->text.begin(), log.cap->text.end(), '\n'), 1);
}

TEST(QrcodeGenerator, TraceLevelDrawsACompactPicture) {
  LogCapture log;
  // Set after LogCapture has stored the level, so its destructor restores the earlier one.
  logger::SetLevel(logger::TraceLevel);
  auto g = NewGenerator(true, "{code}", "png", 100, "").value();
  ::testing::internal::CaptureStdout();
  const std::string b64 = g->Generate("", "", "hi", "");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const Symbol s = EncodeSymbol("hi").value();
  EXPECT_EQ(out, CompactPicture(s) + "\n");
  // Rows pair up; the odd last row (the light quiet zone) is all upper halves.
  std::vector<std::string> lines;
  std::stringstream ss(out);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  // Two module rows share a text line, and the added newline yields one empty line at the end.
  // "hi" fits version 1, 29 modules wide: 15 lines of picture and 1 empty, 16 in all.
  ASSERT_EQ(lines.size(), static_cast<size_t>((s.Width + 1) / 2 + 1));
  std::string upper;
  for (int i = 0; i < s.Width; ++i) upper += "▀";
  // Size minus 2 skips the empty line and is the last line of the picture. Light modules are the
  // ones drawn filled, so an odd light row prints as upper halves.
  EXPECT_EQ(lines[lines.size() - 2], upper);
  std::string full;
  for (int i = 0; i < s.Width; ++i) full += "█";
  // The first line joins two rows of the quiet zone, both light, hence full blocks.
  EXPECT_EQ(lines[0], full);
  // The traced text must be the same base64 the caller receives.
  EXPECT_THAT(log.cap->text, HasSubstr("qrcode64: data:image/png;base64," + b64));
}

}  // namespace
}  // namespace quorvel::qrcode
