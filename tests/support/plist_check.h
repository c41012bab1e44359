// Checks a property list the way the system's readers would: valid against
// Apple's DTD (a local copy, found through an XML catalog, so nothing is
// fetched) and read by libplist, whose XML form of it must be the same bytes;
// and reads one value of it back as libplist understood it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fakes.h"
#include "support/run_tool.h"

namespace tarnwick::testing {

inline void expectValidPlist(const std::string& text) {
  ScopedTempDir tmp;
  const std::string xml = tmp / "in.plist", bin = tmp / "out.bplist";
  writeExecutable(xml, text);
  const std::string catalog = std::string(TARNWICK_TEST_DATA_DIR) + "/plist-catalog.xml";
  ProcessResult dtd =
      runTool({"xmllint", "--noout", "--nonet", "--valid", xml}, {"XML_CATALOG_FILES=" + catalog});
  EXPECT_FALSE(dtd.err) << dtd.err.text() << "\n" << dtd.output;
  EXPECT_EQ(dtd.output, "") << "xmllint complained or reached for the network";

  ProcessResult toBinary = runTool({"plistutil", "-i", xml, "-f", "bin", "-o", bin});
  ASSERT_FALSE(toBinary.err) << toBinary.output;
  ProcessResult back =
      runTool({"plistutil", "-i", bin, "-f", "xml", "-o", "-"}, {}, Capture::stdoutOnly);
  ASSERT_FALSE(back.err) << back.output;
  EXPECT_EQ(back.output, text);
}

// The value of the top-level `key` as libplist reads it (through its binary
// form, so nothing of the text's layout is left): "array:" and each string
// of an array followed by a line break, "string:" and the text, or the
// element's name.
inline std::string plistValue(const std::string& text, const std::string& key) {
  ScopedTempDir tmp;
  const std::string xml = tmp / "in.plist", bin = tmp / "out.bplist";
  writeExecutable(xml, text);
  if (runTool({"plistutil", "-i", xml, "-f", "bin", "-o", bin}).err) return "unreadable";
  ProcessResult back =
      runTool({"plistutil", "-i", bin, "-f", "xml", "-o", xml}, {}, Capture::stdoutOnly);
  if (back.err) return "unreadable";
  const std::string value = "/plist/dict/key[.='" + key + "']/following-sibling::*[1]";
  ProcessResult name = runTool({"xmllint", "--xpath", "name(" + value + ")", xml});
  if (name.err) return "no " + key;
  std::string out = name.output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (out == "array") {
    ProcessResult items =
        runTool({"xmllint", "--xpath", value + "/string/text()", xml}, {}, Capture::stdoutOnly);
    return out + ":" + (items.err ? "" : items.output);
  }
  if (out == "string") {
    ProcessResult t = runTool({"xmllint", "--xpath", value + "/text()", xml}, {}, Capture::stdoutOnly);
    if (!t.err && !t.output.empty() && t.output.back() == '\n') t.output.pop_back();
    return out + ":" + (t.err ? "" : t.output);
  }
  return out;
}

}  // namespace tarnwick::testing
