/*
 * Fills the receipt link from the configured template, encodes it as a QR symbol and returns the
 * picture or saves it. NewGenerator tests the settings and builds the implementation, whose fields
 * stay fixed from then on. Generate works in order: Url fills the template, EncodeSymbol makes the
 * symbol, Fits refuses a size too small for it, then TextPicture or Render draws it. The result
 * goes to WriteFile when a save path is set, otherwise back to the caller. Render relies on Fits
 * having run first and on the limits NewGenerator checked.
 */
#include "quorvel/qrcode/qrcode.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"
#include "quorvel/qrcode/render.h"

namespace quorvel::qrcode {
namespace {

namespace errors = orvane::common::lib::errors;
namespace logger = orvane::common::lib::logger;
namespace format = orvane::common::lib::format;

// Moves on past the inserted text, so a value that itself contains the placeholder is not replaced
// again. `from` must not be empty: it would match at each step and the loop would not end.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

// Creates or truncates `path` with mode 0644 and writes `data`; the failure's text.
std::string WriteFile(const std::string& path, std::string_view data) {
  // The mode applies when the file is created, less the umask bits; an existing file keeps the
  // mode it has.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return format::Sprintf("open %s: %s", path, std::strerror(errno));
  size_t done = 0;
  std::string err;
  while (done < data.size()) {
    // write may take fewer bytes than asked, so `done` advances by what it took and the next round
    // sends the rest.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = format::Sprintf("write %s: %s", path, std::strerror(errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The descriptor is closed after a write error too; a close failure is reported just when no
  // write error came before it, so the first cause is kept.
  if (::close(fd) != 0 && err.empty()) err = format::Sprintf("close %s: %s", path, std::strerror(errno));
  return err;
}

class generator final : public Generator {
 public:
  generator(bool generate, std::string url, std::string format, std::uint64_t size, std::string save_path)
      : generate_(generate), url_(std::move(url)), format_(std::move(format)), size_(size),
        savePath_(std::move(save_path)) {}

  std::string Url(std::string_view terminal_id, std::string_view receipt_seq, std::string_view code,
                  std::string_view sign) const override {
    std::string out = url_;
    ReplaceAll(out, "{terminalID}", terminal_id);
    ReplaceAll(out, "{receiptSeq}", receipt_seq);
    std::string c(code);
    // Links to the operator's site need the sign after the code when the template lacks it.
    if (url_.find(kReceiptCheckHost) != std::string::npos && url_.find("&s={sign}") == std::string::npos) {
      // The sign travels inside the code's value, so a template for that host without "{code}"
      // gets no sign added.
      c += "&s=";
      c += sign;
      logger::Tracef("temporary fix url");
    }
    ReplaceAll(out, "{code}", c);
    ReplaceAll(out, "{sign}", sign);
    return out;
  }

  std::string Generate(std::string_view terminal_id, std::string_view receipt_seq, std::string_view code,
                       std::string_view sign) const override {
    if (!generate_) return {};
    const std::string url = Url(terminal_id, receipt_seq, code, sign);
    std::string file;
    if (!savePath_.empty()) {
      file = savePath_;
      ReplaceAll(file, "{terminalID}", terminal_id);
      ReplaceAll(file, "{receiptSeq}", receipt_seq);
      // The extension comes from the format: the save path "q" with "txt" gives "q.txt".
      file += "." + format_;
    }
    // A failed encoding and a refused size leave through the same error branch.
    auto symbol = EncodeSymbol(url);
    if (symbol) symbol = Fits(std::move(*symbol));
    if (!symbol) {
      logger::Errorf("error creating qrcode of url: %v, size: %v: error: %v", url, size_, symbol.error().Text());
      return {};
    }
    if (logger::GetLevel() >= logger::TraceLevel) {
      const std::string pic = CompactPicture(*symbol) + "\n";
      std::fwrite(pic.data(), 1, pic.size(), stdout);
      std::fflush(stdout);
    }
    std::string out;  // image bytes or the text picture
    bool base64 = true;
    if (format_ == "txt") {
      out = TextPicture(*symbol);
      base64 = false;
    } else {
      auto image = Render(*symbol);
      if (!image) {
        logger::Errorf("error encoding %s: %v", format_, image.error().Text());
        return {};
      }
      out.assign(image->begin(), image->end());
    }
    if (file.empty()) {
      if (!base64) return out;
      std::string b64 = Base64({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()});
      logger::Tracef("qrcode64: data:image/%s;base64,%v", format_, b64);
      return b64;
    }
    // Saved or not, the caller gets the empty text; the difference shows in the log.
    if (std::string err = WriteFile(file, out); !err.empty()) {
      logger::Errorf("error saving qrcode to file of url: %v, size: %v: error: %v", url, size_, err);
    }
    return {};
  }

 private:
  // The symbol, when the configured image size gives each module kMinModulePixels or more
  // (the text picture and the module map have no pixel size).
  errors::Result<Symbol> Fits(Symbol s) const {
    if (format_ == "txt" || (format_ == "bmp" && size_ == 0)) return s;
    // With two pixels a module, 33 modules need 66 pixels: 65 is refused, 66 accepted.
    const std::uint64_t least = static_cast<std::uint64_t>(kMinModulePixels) * static_cast<std::uint64_t>(s.Width);
    if (size_ < least) {
      return errors::Errorf("%v modules need a size of at least %v pixels (%v a module)", s.Width, least,
                            kMinModulePixels);
    }
    return s;
  }

  errors::Result<std::vector<std::uint8_t>> Render(const Symbol& s) const {
    if (format_ == "bmp" && size_ == 0) {
      std::vector<std::uint8_t> grey(s.Modules.size());
      for (size_t i = 0; i < grey.size(); ++i) grey[i] = s.Modules[i] ? 0 : 255;
      std::vector<std::uint8_t> ramp(3 * 256);
      // Three bytes an entry: i = 3, 4 and 5 give 1, the last three give 255, so entry k is the
      // grey (k, k, k).
      for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint8_t>(i / 3);
      return EncodeBMP(grey, s.Width, s.Width, ramp);
    }
    const int w = static_cast<int>(size_);  // at least kMinModulePixels * s.Width (Fits)
    const std::vector<std::uint8_t> raster = Raster(s, w);
    if (format_ == "png") return EncodePNG(raster, w);
    // Entry 0 is white and entry 1 black, matching the raster, where a dark pixel is 1.
    static const std::uint8_t kWhiteBlack[6] = {255, 255, 255, 0, 0, 0};
    return EncodeBMP(raster, w, w, kWhiteBlack);
  }

  const bool generate_;
  const std::string url_;
  const std::string format_;
  const std::uint64_t size_;
  const std::string savePath_;
};

}  // namespace

errors::Result<std::unique_ptr<Generator>> NewGenerator(bool generate, std::string url, std::string format,
                                                        std::uint64_t size, std::string save_path) {
  if (generate) {
    if (url.empty()) return errors::Errorf("qrcode generator url is empty");
    if (format.empty()) return errors::Errorf("qrcode generator format is empty");
    if (format != "png" && format != "bmp" && format != "txt") {
      return errors::Errorf("qrcode generator illegal format, png, bmp or txt accepted");
    }
    // Size 0 passes for "bmp" alone; the upper limit of 300 keeps Render's cast to int exact.
    if ((size < 16 || size > 300) && !(format == "bmp" && size == 0)) {
      return errors::Errorf("qrcode generator illegal size");
    }
  }
  return std::unique_ptr<Generator>(
      new generator(generate, std::move(url), std::move(format), size, std::move(save_path)));
}

}  // namespace quorvel::qrcode
