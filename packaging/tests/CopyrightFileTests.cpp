// The package's copyright file read as Debian's machine-readable format reads it: paragraphs of
// fields, Files paragraphs whose patterns cover the shipped files (the last matching paragraph
// rules a file), and licences named by short names that stand-alone License paragraphs spell out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using ::testing::HasSubstr;

namespace {

// One field: its first line's value and its continuation lines (without their leading blank).
struct Field {
  std::string value;
  std::vector<std::string> more;
};
using Paragraph = std::map<std::string, Field>;

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

// The paragraphs of `text`; a line that is neither a field nor a continuation fails the test.
std::vector<Paragraph> paragraphsOf(const std::string& text) {
  std::vector<Paragraph> paragraphs;
  Paragraph current;
  Field* last = nullptr;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (trimmed(line).empty()) {
      if (!current.empty()) paragraphs.push_back(std::move(current));
      current.clear();
      last = nullptr;
    } else if (line[0] == ' ' || line[0] == '\t') {
      EXPECT_NE(last, nullptr) << "a continuation line without its field: " << line;
      if (last != nullptr) last->more.push_back(trimmed(line));
    } else {
      const size_t colon = line.find(':');
      EXPECT_NE(colon, std::string::npos) << "not a field: " << line;
      if (colon == std::string::npos) continue;
      const std::string name = line.substr(0, colon);
      EXPECT_EQ(current.count(name), 0u) << "a field twice in one paragraph: " << name;
      last = &current[name];
      last->value = trimmed(line.substr(colon + 1));
    }
  }
  if (!current.empty()) paragraphs.push_back(std::move(current));
  return paragraphs;
}

// The short names of a License expression: "A and B with C or D" names A, "B with C" and D.
std::vector<std::string> shortNamesOf(const std::string& expression) {
  std::vector<std::string> names;
  std::string name;
  std::istringstream words(expression);
  for (std::string word; words >> word;) {
    if (word == "and" || word == "or") {
      names.push_back(name);
      name.clear();
    } else {
      name += (name.empty() ? "" : " ") + word;
    }
  }
  names.push_back(name);
  return names;
}

// Whether `path` matches a Files pattern: "*" stands for any text, "/" included, "?" for one
// character.
bool matches(const char* pattern, const char* path) {
  if (*pattern == '\0') return *path == '\0';
  if (*pattern == '*')
    return matches(pattern + 1, path) || (*path != '\0' && matches(pattern, path + 1));
  if (*path == '\0') return false;
  return (*pattern == '?' || *pattern == *path) && matches(pattern + 1, path + 1);
}

std::vector<std::string> patternsOf(const Field& files) {
  std::vector<std::string> patterns;
  std::istringstream words(files.value);
  for (std::string word; words >> word;) patterns.push_back(word);
  for (const std::string& line : files.more) {
    std::istringstream more(line);
    for (std::string word; more >> word;) patterns.push_back(word);
  }
  return patterns;
}

std::string joined(const Field& field) {
  std::string text = field.value;
  for (const std::string& line : field.more) text += "\n" + line;
  return text;
}

class CopyrightFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream file(OV_COPYRIGHT_FILE);
    ASSERT_TRUE(file) << OV_COPYRIGHT_FILE;
    std::ostringstream text;
    text << file.rdbuf();
    paragraphs_ = paragraphsOf(text.str());
    ASSERT_FALSE(paragraphs_.empty());
    ASSERT_EQ(paragraphs_[0]["Format"].value,
              "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/");
    for (size_t i = 1; i < paragraphs_.size(); ++i) {
      (paragraphs_[i].count("Files") ? files_ : licences_).push_back(paragraphs_[i]);
    }
  }

  // The Files paragraph that rules `path`: the last one with a matching pattern.
  const Paragraph* rulingParagraph(const std::string& path) const {
    const Paragraph* ruling = nullptr;
    for (const Paragraph& paragraph : files_) {
      for (const std::string& pattern : patternsOf(paragraph.at("Files"))) {
        if (matches(pattern.c_str(), path.c_str())) ruling = &paragraph;
      }
    }
    return ruling;
  }

  std::vector<Paragraph> paragraphs_;
  std::vector<Paragraph> files_;
  std::vector<Paragraph> licences_;
};

// Every licence a Files paragraph names has its text, in a stand-alone License paragraph or in
// the field itself, and every stand-alone License paragraph is named by some Files paragraph.
TEST_F(CopyrightFileTest, EveryLicenceNamedHasItsTextAndEveryTextIsNamed) {
  ASSERT_FALSE(files_.empty());
  std::map<std::string, bool> spelledOut;  // short name: has its text
  for (Paragraph& licence : licences_) {
    ASSERT_TRUE(licence.count("License")) << "a paragraph that is neither Files nor License";
    EXPECT_EQ(licence.size(), licence.count("Comment") + 1u) << licence["License"].value;
    spelledOut[licence["License"].value] = !licence["License"].more.empty();
  }
  std::set<std::string> named;
  for (Paragraph& paragraph : files_) {
    const std::string patterns = paragraph["Files"].value;
    EXPECT_TRUE(paragraph.count("Copyright")) << patterns;
    ASSERT_TRUE(paragraph.count("License")) << patterns;
    const std::vector<std::string> names = shortNamesOf(paragraph["License"].value);
    const bool textHere = names.size() == 1 && !paragraph["License"].more.empty();
    for (const std::string& name : names) {
      named.insert(name);
      EXPECT_TRUE(textHere || spelledOut[name]) << "no text for " << name << " of " << patterns;
    }
  }
  for (const auto& [name, text] : spelledOut) {
    EXPECT_TRUE(named.count(name)) << "no Files paragraph names " << name;
    EXPECT_TRUE(text) << "the License paragraph of " << name << " has no text";
  }
}

// What is compiled or linked into each shipped program is named, with its licence and holder.
TEST_F(CopyrightFileTest, EachProgramIsRuledByAParagraphNamingWhatItCarries) {
  struct Case {
    const char* path;
    std::vector<std::string> licences;
    std::vector<std::string> holders;
  };
  const Case cases[] = {
      {"usr/lib/tidewell/Beaconer",
       {"Apache-2.0", "GPL-3+ with GCC-exception-3.1"},
       {"The Orvane client authors", "Free Software Foundation"}},
      {"usr/lib/tidewell/Tidewell",
       {"Apache-2.0", "Expat"},
       {"The Orvane client authors", "Niels Lohmann"}},
      {"usr/lib/tidewell/tidewell-web.so",
       {"Apache-2.0", "Expat"},
       {"The Orvane client authors", "Niels Lohmann"}},
      {"usr/share/man/man1/Beaconer.1.gz", {"Apache-2.0"}, {"The Orvane client authors"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Paragraph* ruling = rulingParagraph(c.path);
    ASSERT_NE(ruling, nullptr);
    std::vector<std::string> licences = shortNamesOf(ruling->at("License").value);
    EXPECT_EQ(std::set<std::string>(licences.begin(), licences.end()),
              std::set<std::string>(c.licences.begin(), c.licences.end()));
    for (const std::string& holder : c.holders) {
      EXPECT_THAT(joined(ruling->at("Copyright")), HasSubstr(holder));
    }
  }
}

}  // namespace
