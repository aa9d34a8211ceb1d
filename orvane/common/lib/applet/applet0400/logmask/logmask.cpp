/*
 * Finds the secret bytes in card commands and answers and turns a buffer into log text that does
 * not show them. CipherKeys and CommandData produce ranges of offsets into a buffer. Masked and
 * Zeroed take such ranges together with the same buffer and a render callback, overwrite the bytes
 * in a copy and render that copy. Nothing is kept between calls, and the caller's bytes stay
 * unchanged.
 */
#include "orvane/common/lib/applet/applet0400/logmask/logmask.h"

#include <algorithm>

#include "orvane/common/lib/tlv/tlv.h"

namespace orvane::common::lib::applet::applet0400::logmask {
namespace {

namespace tlv = ::orvane::common::lib::tlv;

// The container of the registration and receipt-info answers, and its cipher key.
constexpr std::uint8_t kInfoContainer = 0xA3;
constexpr std::uint8_t kCipherKey = 0x0C;
// CLA INS P1 P2 Lc.
constexpr std::size_t kCommandHeader = 5;

}  // namespace

// Data that does not decode as TLV gives no ranges, the same result as data without a key.
std::vector<Range> CipherKeys(std::span<const std::uint8_t> data) {
  std::vector<Range> out;
  auto tvs = tlv::Decode(data);
  if (!tvs) return out;
  for (const tlv::TV& container : *tvs) {
    if (container.Tag != kInfoContainer) continue;
    for (const tlv::TV& field : container.TVs) {
      if (field.Tag != kCipherKey) continue;
      // The offset is a pointer difference, so it holds only while the decoded values view into
      // the data buffer itself and are not copies.
      out.push_back({static_cast<std::size_t>(field.Value.data() - data.data()), field.Value.size()});
    }
  }
  return out;
}

std::vector<Range> CommandData(std::span<const std::uint8_t> command) {
  // The test also keeps the subtraction below from wrapping. A 7-byte command gives the range {5,
  // 2}; one of 5 bytes or fewer has no data.
  if (command.size() <= kCommandHeader) return {};
  return {{kCommandHeader, command.size() - kCommandHeader}};
}

std::string Masked(std::span<const std::uint8_t> bytes, std::span<const Range> secret,
                   const std::function<std::string(std::span<const std::uint8_t>)>& render) {
  if (secret.empty()) return render(bytes);
  // Rendered once with the secret bytes 00 and once with FF: the characters that differ are
  // exactly the secret bytes' digits.
  std::vector<std::uint8_t> zeros(bytes.begin(), bytes.end());
  std::vector<std::uint8_t> ones(bytes.begin(), bytes.end());
  for (const Range& r : secret) {
    // Both ends are clamped to the buffer: a range of offset 6 and size 4 in an 8-byte buffer
    // covers bytes 6 and 7, and one that starts past the end covers nothing.
    const std::size_t begin = std::min(r.Offset, zeros.size());
    const std::size_t end = std::min(r.Offset + r.Size, zeros.size());
    std::fill(zeros.begin() + begin, zeros.begin() + end, 0x00);
    std::fill(ones.begin() + begin, ones.begin() + end, 0xFF);
  }
  std::string text = render(zeros);
  const std::string other = render(ones);
  // Texts of unequal length cannot be compared by position, so the rendering with zeros is
  // returned, which holds no secret value either.
  if (other.size() != text.size()) return text;
  // With bytes 80 10 AB and range {2, 1}, a plain hex rendering gives 801000 and 8010FF, which
  // merge into 8010**.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != other[i]) text[i] = '*';
  }
  return text;
}

// Renders once, so the callback may decode the bytes rather than print them digit by digit.
std::string Zeroed(std::span<const std::uint8_t> bytes, std::span<const Range> secret,
                   const std::function<std::string(std::span<const std::uint8_t>)>& render) {
  std::vector<std::uint8_t> zeros(bytes.begin(), bytes.end());
  for (const Range& r : secret) {
    const std::size_t begin = std::min(r.Offset, zeros.size());
    const std::size_t end = std::min(r.Offset + r.Size, zeros.size());
    std::fill(zeros.begin() + begin, zeros.begin() + end, 0x00);
  }
  return render(zeros);
}

}  // namespace orvane::common::lib::applet::applet0400::logmask
