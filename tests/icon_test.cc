// The icon embedded in the wizard is the file the Desktop application gets,
// byte for byte, so it has to be a well-formed ICNS file: "icns", a 32-bit
// big-endian total length, then eight entries (type, 32-bit big-endian
// length with its 8-byte header, PNG image) in a fixed order and size.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "fakes.h"

namespace tarnwick {
namespace {

struct ExpectedEntry {
  const char* type;
  uint32_t pixels;
};

constexpr std::array<ExpectedEntry, 8> kEntries = {{
    {"ic10", 1024},
    {"ic14", 512},
    {"ic09", 512},
    {"ic13", 256},
    {"ic08", 256},
    {"ic07", 128},
    {"ic12", 64},
    {"ic11", 32},
}};

constexpr std::string_view kPNGSignature{"\x89PNG\r\n\x1a\n", 8};

uint32_t be32(std::string_view bytes, size_t pos) {
  auto b = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[pos + i]));
  };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

void putBE32(std::string& bytes, size_t pos, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[pos + i] = static_cast<char>(v >> (24 - 8 * i));
}

uint32_t crc32(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Walks a PNG's chunks: IHDR first with the expected size, every CRC right,
// and IEND ending exactly where the image's bytes end. "" when all holds.
std::string checkPNG(std::string_view png, uint32_t pixels) {
  if (png.substr(0, 8) != kPNGSignature) return "no PNG signature";
  size_t pos = 8;
  bool first = true;
  while (pos + 12 <= png.size()) {
    uint32_t length = be32(png, pos);
    if (length > png.size() - pos - 12) return "chunk runs past the image";
    std::string_view type = png.substr(pos + 4, 4);
    if (crc32(png.substr(pos + 4, 4 + length)) != be32(png, pos + 8 + length)) {
      return "bad CRC in chunk " + std::string(type);
    }
    if (first) {
      if (type != "IHDR" || length != 13) return "first chunk is not IHDR";
      uint32_t w = be32(png, pos + 8), h = be32(png, pos + 12);
      if (w != pixels || h != pixels) {
        return "image is " + std::to_string(w) + "x" + std::to_string(h) + ", want " +
               std::to_string(pixels);
      }
      first = false;
    }
    pos += 12 + length;
    if (type == "IEND") {
      return pos == png.size() ? "" : "bytes after IEND";
    }
  }
  return "no IEND";
}

// "" when `icns` holds exactly the entries of kEntries, in order, tiling
// the file; otherwise the first problem found.
std::string checkICNS(std::string_view icns) {
  if (icns.size() < 8 || icns.substr(0, 4) != "icns") return "no icns magic";
  if (be32(icns, 4) != icns.size()) {
    return "header says " + std::to_string(be32(icns, 4)) + " bytes, file has " +
           std::to_string(icns.size());
  }
  size_t pos = 8;
  for (const ExpectedEntry& want : kEntries) {
    if (icns.size() - pos < 8) return std::string("file ends before entry ") + want.type;
    std::string_view type = icns.substr(pos, 4);
    if (type != want.type) return "entry " + std::string(type) + " where " + want.type + " belongs";
    uint32_t length = be32(icns, pos + 4);
    if (length < 8 || length > icns.size() - pos) {
      return "entry " + std::string(type) + " overruns the file";
    }
    if (std::string problem = checkPNG(icns.substr(pos + 8, length - 8), want.pixels);
        !problem.empty()) {
      return "entry " + std::string(type) + ": " + problem;
    }
    pos += length;
  }
  return pos == icns.size() ? "" : "bytes after the last entry";
}

TEST(IconTest, EmbeddedIconIsWellFormedICNSWithTheEightEntries) {
  EXPECT_EQ(checkICNS(iconICNS()), "");
}

// The build embeds the committed file; a stale or garbled embedding would
// ship some other icon than the one drawn.
TEST(IconTest, EmbeddedBytesAreTheCommittedFile) {
  std::string onDisk =
      testing::readFile(std::string(TARNWICK_SOURCE_DIR) + "/resources/AppIcon.icns");
  ASSERT_FALSE(onDisk.empty());
  EXPECT_TRUE(iconICNS() == onDisk)
      << "embedded " << iconICNS().size() << " bytes, file has " << onDisk.size();
}

// The checks above must be able to fail: each damage done to a copy of the
// real icon is reported.
TEST(IconTest, DamagedCopiesAreRejected) {
  const std::string good(iconICNS());
  ASSERT_EQ(checkICNS(good), "");
  const size_t first = 8;                               // the ic10 entry
  const size_t second = first + be32(good, first + 4);  // the ic14 entry
  const size_t secondPNG = second + 8;

  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* reported;  // a fragment of the problem text
  };
  const std::vector<Case> cases = {
      {"magic", [](std::string& b) { b[0] = 'I'; }, "magic"},
      {"total length", [](std::string& b) { putBE32(b, 4, static_cast<uint32_t>(b.size() + 1)); },
       "header says"},
      {"truncated file",
       [](std::string& b) {
         b.resize(b.size() - 10);
         putBE32(b, 4, static_cast<uint32_t>(b.size()));
       },
       "ic11"},
      {"entry type", [&](std::string& b) { b.replace(second, 4, "ic09"); }, "where ic14 belongs"},
      {"entry length too long",
       [&](std::string& b) { putBE32(b, first + 4, be32(b, first + 4) + 4); }, "entry ic10"},
      {"PNG signature", [&](std::string& b) { b[secondPNG + 1] = 'J'; }, "no PNG signature"},
      {"image width",
       [&](std::string& b) {
         // Width 256 with a matching CRC, so only the size check can catch it.
         putBE32(b, secondPNG + 16, 256);
         putBE32(b, secondPNG + 29, crc32(std::string_view(b).substr(secondPNG + 12, 17)));
       },
       "image is 256x512"},
      {"pixel data", [&](std::string& b) { b[secondPNG + 50] ^= 0x01; }, "bad CRC"},
      {"extra entry",
       [](std::string& b) {
         b += std::string("ic11\0\0\0\x08", 8);
         putBE32(b, 4, static_cast<uint32_t>(b.size()));
       },
       "after the last entry"},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    c.damage(bytes);
    EXPECT_NE(checkICNS(bytes).find(c.reported), std::string::npos)
        << c.name << ": got \"" << checkICNS(bytes) << "\"";
  }
}

}  // namespace
}  // namespace tarnwick
