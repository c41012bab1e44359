// Checks a property list the way the system's readers would: valid against
// Apple's DTD (a local copy, found through an XML catalog, so nothing is
// fetched) and read by libplist, whose XML form of it must be the same bytes.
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

}  // namespace tarnwick::testing
