// The credits' library filter and the lines and fields of its table.
#include "view/credits.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string> names(const std::vector<std::vector<std::string_view>>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.emplace_back(r[0]);
  return out;
}

TEST(CreditsFilter, SearchTable) {
  const std::string table =
      "alpha\t1.0\tMIT\thttps://a\n"
      "mitten\t2\tGPL-2+\thttps://b\n"
      "zlib1g\t1:1.2\tZlib\thttps://c\n"
      "three\tfields\tonly\n"
      "space lib\t4\tBSD-3-Clause\t\n"
      "dual\t5\tMIT OR Apache-2.0\thttps://d\r\n";
  struct Case {
    const char* search;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"mit", {"alpha", "mitten", "dual"}},  // licence or name
      {"MIT", {"alpha", "mitten", "dual"}},  // case ignored
      {"", {"alpha", "mitten", "zlib1g", "space lib", "dual"}},  // all, the short line never
      {"e ", {"space lib"}},                 // a trailing space is part of the search
      {" lib", {"space lib"}},
      {"only", {}},                          // the three-field line is never listed
      {"apache-2.0", {"dual"}},              // the carriage return is not part of the line
      {"nothing matches", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(names(credits::filter(table, c.search)), c.want) << '"' << c.search << '"';
  EXPECT_EQ(credits::lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(credits::fields("a\t\tb\t"), (std::vector<std::string_view>{"a", "", "b", ""}));
}

}  // namespace
