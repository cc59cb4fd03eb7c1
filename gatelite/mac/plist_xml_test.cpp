// Property lists of strings: what is written reads back, and lists written by the system read too.
#include "gatelite/mac/plist_xml.h"

#include <gtest/gtest.h>

namespace gatelite::mac {
namespace {

TEST(PlistXmlTest, WrittenDictionaryReadsBack) {
  const Dictionary d{{"ES256_pri", "a<b>&c\"d'"}, {"ES256_pub", ""}, {"k&y", "\xe2\x82\xac"}};
  const std::string xml = encodePlistXml(d);
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
            "\t<key>ES256_pri</key>\n\t<string>a&lt;b&gt;&amp;c\"d'</string>\n"
            "\t<key>ES256_pub</key>\n\t<string></string>\n"
            "\t<key>k&amp;y</key>\n\t<string>\xe2\x82\xac</string>\n"
            "</dict>\n</plist>\n");
  EXPECT_EQ(decodePlistXml(xml), d);
}

TEST(PlistXmlTest, ReadsListsOfOtherWriters) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//X//DTD PLIST 1.0//EN\" \"http://example.invalid/plist.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "  <!-- a comment -->\n"
      "  <key>rsa_pub</key><string>UFVC&#x41;&#66;</string>\n"
      "  <key>empty</key><string/>\n"
      "  <key>count</key><integer>3</integer>\n"
      "  <key>nested</key><dict><key>a</key><string>b</string></dict>\n"
      "  <key>rsa_pri</key><string>PRI&quot;&apos;</string>\n"
      "</dict>\n</plist>\n";
  EXPECT_EQ(decodePlistXml(xml), (Dictionary{{"empty", ""}, {"rsa_pri", "PRI\"'"}, {"rsa_pub", "UFVCAB"}}));
  EXPECT_EQ(decodePlistXml("<plist version=\"1.0\"><dict/></plist>"), Dictionary{});
}

TEST(PlistXmlTest, RefusesWhatIsNoDictionaryOfStrings) {
  for (const std::string xml : {"", "garbage", "<plist><array><string>a</string></array></plist>",
                                "<plist><dict><key>a</key><string>b</string>",  // cut short
                                "<plist><dict><key>a</key><string>&bogus;</string></dict></plist>",
                                "<plist><dict><string>b</string></dict></plist>"}) {
    EXPECT_FALSE(decodePlistXml(xml).has_value()) << xml;
  }
}

}  // namespace
}  // namespace gatelite::mac
